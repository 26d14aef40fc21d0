// The lines of a JSON-lines file (the recorder's -j summary), each parsed.
#ifndef MCGRAB_TEST_JSON_LINES_H
#define MCGRAB_TEST_JSON_LINES_H

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

inline std::vector<nlohmann::json> json_lines(const std::string &path)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

#endif
