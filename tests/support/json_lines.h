// The lines of a JSON-lines file (the recorder's -j summary), each parsed.
#ifndef MCGRAB_TEST_JSON_LINES_H
#define MCGRAB_TEST_JSON_LINES_H

#include <fstream>
#include <istream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<nlohmann::json> json_lines(std::istream &in)
{
    std::vector<nlohmann::json> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

inline std::vector<nlohmann::json> json_lines(const std::string &path)
{
    std::ifstream in(path);
    return json_lines(in);
}

// The lines of a text that a summary's reader got, each parsed.
inline std::vector<nlohmann::json> json_lines_of(const std::string &text)
{
    std::istringstream in(text);
    return json_lines(in);
}

#endif
