// The manual page and the README document exactly the options of the
// option table, each with its letter and its long name.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "option_table.h"

namespace {

std::string read(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "receive-buffer" as roff writes it: "receive\-buffer".
std::string roff(const std::string &text)
{
    std::string r;
    for (char c : text) {
        if (c == '-') {
            r += "\\-";
        } else {
            r += c;
        }
    }
    return r;
}

std::string letter(const option_info &o)
{
    return std::string(1, static_cast<char>(o.key));
}

TEST(option_docs, manual_page_has_an_entry_for_every_option)
{
    const std::string man = read(MCGRAB_SOURCE_DIR "/man/mcgrab.1");
    ASSERT_FALSE(man.empty());
    size_t n = 0;
    const option_info *table = option_table(&n);
    std::set<std::string> known;
    for (size_t i = 0; i < n; i++) {
        const option_info &o = table[i];
        known.insert(o.long_name);
        // An entry is a .TP paragraph headed by the option's names.
        std::string heading = o.key < 0x100
                                  ? ".BR \\-" + letter(o) + " \", \" \\-\\-" + roff(o.long_name)
                                  : ".B \\-\\-" + roff(o.long_name);
        EXPECT_NE(man.find(".TP\n" + heading), std::string::npos)
            << "mcgrab(1) has no entry headed: " << heading;
    }
    // No entry for an option the tool does not have.
    std::regex entry(R"(\.TP\n\.BR? (?:\\-[A-Za-z] ", " )?\\-\\-([a-z\\-]+))");
    size_t entries = 0;
    for (std::sregex_iterator it(man.begin(), man.end(), entry), end; it != end; ++it) {
        std::string name = std::regex_replace((*it)[1].str(), std::regex(R"(\\-)"), "-");
        EXPECT_EQ(known.count(name), 1u) << "mcgrab(1) describes --" << name;
        entries++;
    }
    EXPECT_EQ(entries, n) << "one entry per option";
}

TEST(option_docs, readme_option_table_has_a_row_for_every_option)
{
    const std::string readme = read(MCGRAB_SOURCE_DIR "/README.md");
    ASSERT_FALSE(readme.empty());
    size_t n = 0;
    const option_info *table = option_table(&n);
    std::set<std::string> known;
    for (size_t i = 0; i < n; i++) {
        const option_info &o = table[i];
        known.insert(o.long_name);
        std::string row = o.key < 0x100 ? "| `-" + letter(o) + "`, `--" + o.long_name
                                        : std::string("| `--") + o.long_name + "`";
        EXPECT_NE(readme.find("\n" + row), std::string::npos) << "README has no row: " << row;
    }
    std::regex row(R"(\n\| (?:`-[A-Za-z]`, )?`--([a-z-]+))");
    size_t rows = 0;
    for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it) {
        EXPECT_EQ(known.count((*it)[1].str()), 1u) << "README describes --" << (*it)[1].str();
        rows++;
    }
    EXPECT_EQ(rows, n) << "one row per option";
}

}  // namespace
