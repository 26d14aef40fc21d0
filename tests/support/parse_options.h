// Running the tool's command-line parser on a list of words, as the unit
// tests of the options do: the words follow "mcgrab" as argv, and the result,
// the settings and the error text come back together.
#ifndef MCGRAB_TEST_PARSE_OPTIONS_H
#define MCGRAB_TEST_PARSE_OPTIONS_H

#include <getopt.h>

#include <string>
#include <vector>

#include "mcgrab.h"

namespace testopt {

struct parsed {
    int result;
    mcgrab_settings s;
    std::string err;
};

inline parsed parse(std::vector<std::string> args)
{
    // The settings point into the words (-i), so they outlive the call.
    static std::vector<std::string> words;
    words = std::move(args);
    words.insert(words.begin(), "mcgrab");
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    static parsed p;  // the group table is 10 KiB
    settings_init(&p.s);
    char err[MCGRAB_ERROR_SIZE];
    opterr = 0;  // the parser writes its own refusals into err
    p.result = parse_options(static_cast<int>(words.size()), argv.data(), &p.s, err, sizeof err);
    p.err = err;
    return p;
}

// The words with a space between each two, to name a case in a trace.
inline std::string join(const std::vector<std::string> &words)
{
    std::string s;
    for (const auto &w : words) {
        s += (s.empty() ? "" : " ") + w;
    }
    return s;
}

}  // namespace testopt

#endif
