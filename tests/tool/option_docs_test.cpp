// The manual page and the README document exactly the options of the
// option table, each with its letter, its long name and the name of its
// argument as the table (and so --help) gives it.
#include <gtest/gtest.h>

#include <cctype>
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

// The argument's name without the "..." of a list: "GROUP" of "GROUP...".
std::string argument_word(const option_info &o)
{
    std::string word = o.arg_name;
    const std::string dots = "...";
    if (o.arg == option_arg::list && word.size() > dots.size() &&
        word.compare(word.size() - dots.size(), dots.size(), dots) == 0) {
        word.resize(word.size() - dots.size());
    }
    return word;
}

std::string lower(std::string s)
{
    for (char &c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// An option's heading in the manual page: its names, then its argument in
// italics (a list as "group [group...]"), and the end of the line.
std::string man_heading(const option_info &o)
{
    std::string h = ".TP\n";
    if (o.key < 0x100) {
        h += ".BR \\-" + letter(o) + " \", \" \\-\\-" + roff(o.long_name);
    } else {
        h += std::string(o.arg == option_arg::none ? ".B" : ".BR") + " \\-\\-" + roff(o.long_name);
    }
    if (o.arg != option_arg::none) {
        const std::string word = "\\fI" + lower(argument_word(o)) + "\\fR";
        h += " \" " + word;
        if (o.arg == option_arg::list) {
            h += " [" + word + ".\\|.\\|.]";
        }
        h += "\"";
    }
    return h + "\n";
}

// An option's heading in the README's table: its names and argument in
// code, as in "| `-p`, `--port PORT` |".
std::string readme_heading(const option_info &o)
{
    std::string row = "\n| `-";
    if (o.key < 0x100) {
        row += letter(o) + "`, `--" + o.long_name;
    } else {
        row += std::string("-") + o.long_name;
    }
    if (o.arg_name != nullptr) {
        row += std::string(" ") + o.arg_name;
    }
    return row + "` |";
}

// How one document describes an option: the text that must stand in it for
// each option, and the pattern of a description, whose first group is the
// long name as the document writes it.
struct document {
    const char *name;  // for the messages: "mcgrab(1)", "README"
    const char *unit;  // what one description is: "entry", "row"
    std::string (*heading)(const option_info &);
    std::regex description;
    std::string (*long_name)(const std::string &written);
};

// The document has a description headed by each option's names, and no
// description of an option the tool does not have.
void expect_describes_the_table(const std::string &text, const document &doc)
{
    ASSERT_FALSE(text.empty());
    size_t n = 0;
    const option_info *table = option_table(&n);
    std::set<std::string> known;
    for (size_t i = 0; i < n; i++) {
        const option_info &o = table[i];
        known.insert(o.long_name);
        const std::string heading = doc.heading(o);
        EXPECT_NE(text.find(heading), std::string::npos)
            << doc.name << " has no " << doc.unit << " headed: " << heading;
    }
    size_t found = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), doc.description), end; it != end; ++it) {
        const std::string name = doc.long_name((*it)[1].str());
        EXPECT_EQ(known.count(name), 1u) << doc.name << " describes --" << name;
        found++;
    }
    EXPECT_EQ(found, n) << "one " << doc.unit << " per option";
}

TEST(option_docs, manual_page_has_an_entry_for_every_option)
{
    // An entry is a .TP paragraph headed by the option's names.
    const document man = {"mcgrab(1)", "entry", man_heading,
                          std::regex(R"(\.TP\n\.BR? (?:\\-[A-Za-z] ", " )?\\-\\-([a-z\\-]+))"),
                          [](const std::string &written) {
                              return std::regex_replace(written, std::regex(R"(\\-)"), "-");
                          }};
    expect_describes_the_table(read(MCGRAB_SOURCE_DIR "/man/mcgrab.1"), man);
}

TEST(option_docs, readme_option_table_has_a_row_for_every_option)
{
    const document readme = {"README", "row", readme_heading,
                             std::regex(R"(\n\| (?:`-[A-Za-z]`, )?`--([a-z-]+))"),
                             [](const std::string &written) { return written; }};
    expect_describes_the_table(read(MCGRAB_SOURCE_DIR "/README.md"), readme);
}

}  // namespace
