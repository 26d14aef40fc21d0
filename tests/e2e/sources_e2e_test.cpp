// Source-specific recording (-s) end to end: senders with different source
// addresses to the same groups, the real binary, exact bytes, messages,
// exit statuses and the kernel's source filters.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "e2e.h"

namespace {

using testproc::sleep_ms;

constexpr const char *kChosen = "fd00::3";  // the source the recorder asks for
constexpr const char *kSecond = "fd00::4";  // a second chosen one, where a test needs it
constexpr const char *kOther = "fd00::5";   // never asked for

class sources_e2e : public mcgrab_e2e {
protected:
    void SetUp() override
    {
        mcgrab_e2e::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const char *a : {kChosen, kSecond, kOther}) {
            ASSERT_TRUE(testns::add_address("veth0", a)) << a;
        }
    }

    // "<ifname> <source hex>\n" for each source, sorted.
    static std::string filters(const char *ifname, std::vector<const char *> sources)
    {
        std::vector<std::string> lines;
        for (const char *s : sources) {
            lines.push_back(std::string(ifname) + " " + testns::hex_address(s) + "\n");
        }
        std::sort(lines.begin(), lines.end());
        std::string f;
        for (const auto &l : lines) {
            f += l;
        }
        return f;
    }

    // The source filters of group, sorted.
    static std::string filters_of(const char *group)
    {
        std::istringstream in(testns::source_filters(group));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l + "\n");
        }
        std::sort(lines.begin(), lines.end());
        std::string f;
        for (const auto &l : lines) {
            f += l;
        }
        return f;
    }

    // Waits until the source filters of group are expect.
    static bool wait_for_filters(const char *group, const std::string &expect)
    {
        return testproc::wait_until([&] { return filters_of(group) == expect; }, 5000);
    }

    std::string banner_with(const std::string &groups, int count, const std::string &sources,
                            int source_count)
    {
        std::string b = banner(groups, 1, count);
        b.pop_back();  // the line break
        return b + " sources:" + std::to_string(source_count) + " [ " + sources + "]\n";
    }

    std::vector<std::string> recorder_args(std::vector<std::string> groups,
                                           std::vector<std::string> more)
    {
        std::vector<std::string> args = {"-g"};
        args.insert(args.end(), groups.begin(), groups.end());
        args.insert(args.end(), {"-p", std::to_string(port_)});
        args.insert(args.end(), more.begin(), more.end());
        return with_buffer(args);
    }
};

// Two sources send to one group, interleaved: with -s the chosen one alone
// is recorded, without -s both are.  The filter is there while the recorder
// runs and gone with it.
TEST_F(sources_e2e, records_the_chosen_source_of_a_group_and_without_s_every_source)
{
    const char *group = "ff3e::1234";
    struct run {
        std::vector<std::string> sources;  // -s arguments
        bool chosen, other;                // whose datagrams are recorded
    };
    const run runs[] = {
        {{"-s", kChosen}, true, false},
        {{"--source", kOther}, false, true},
        {{}, true, true},
    };
    for (const run &r : runs) {
        SCOPED_TRACE(r.sources.empty() ? "without -s" : r.sources[1]);
        std::vector<std::string> more = {"-i", "veth1", "-f", "-w", "1"};
        more.insert(more.end(), r.sources.begin(), r.sources.end());
        testproc::child c;
        start(c, recorder_args({group}, more));
        ASSERT_TRUE(testns::wait_for_membership(group, "veth1"));
        const std::string expect_filters =
            r.sources.empty() ? "" : filters("veth1", {r.sources[1].c_str()});
        ASSERT_TRUE(wait_for_filters(group, expect_filters)) << testns::source_filters(group);

        testproc::sender chosen(group, port_, "veth0", kChosen);
        testproc::sender other(group, port_, "veth0", kOther);
        ASSERT_TRUE(chosen.ok() && other.ok());
        std::string expect;
        int recorded = 0;
        for (int i = 0; i < 5; i++) {
            const std::string a = bytes(1316, i), b = bytes(700 + i, 100 + i);
            ASSERT_TRUE(chosen.send(a));
            ASSERT_TRUE(other.send(b));
            if (r.chosen) {
                expect += a, recorded++;
            }
            if (r.other) {
                expect += b, recorded++;
            }
            sleep_ms(10);  // paced
        }
        std::string raw;
        ASSERT_NO_FATAL_FAILURE(expect_one_recording(c, expect, &raw));
        const std::string first_line =
            r.sources.empty() ? banner(std::string(group) + " ")
                              : banner_with(std::string(group) + " ", 1, r.sources[1] + " ", 1);
        EXPECT_EQ(c.err(), first_line + "[veth1] New log file: " + raw + " (" +
                               std::to_string(recorded) + " packets)\n");
        EXPECT_EQ(testns::source_filters(group), "") << "the filter outlived the recorder";
        ASSERT_EQ(unlink((dir_.path() + "/" + raw).c_str()), 0);
    }
}

// Several groups, one source: every group is joined for it; the other
// source's datagrams to any of the groups are left out.  A stop request
// ends the run, and the filters go with it.
TEST_F(sources_e2e, several_groups_with_one_source)
{
    const char *groups[] = {"ff3e::a", "ff3e::b", "ff3e::c"};
    testproc::child c;
    start(c, recorder_args({groups[0], groups[1], groups[2]}, {"-i", "veth1", "-s", kChosen}));
    for (const char *g : groups) {
        ASSERT_TRUE(wait_for_filters(g, filters("veth1", {kChosen}))) << g;
    }
    std::string expect;
    for (int i = 0; i < 3; i++) {
        for (int g = 0; g < 3; g++) {
            testproc::sender chosen(groups[g], port_, "veth0", kChosen),
                other(groups[g], port_, "veth0", kOther);
            const std::string d = bytes(200 + i, i * 10 + g);
            ASSERT_TRUE(other.send(bytes(300, i)));
            ASSERT_TRUE(chosen.send(d));
            expect += d;
        }
        sleep_ms(10);  // paced
    }
    const int64_t deadline = e2e::now_ms() + 5000;
    while (c.out().size() < expect.size() && e2e::now_ms() < deadline) {
        c.drain(20);
    }
    ASSERT_NO_FATAL_FAILURE(stop(c));
    EXPECT_EQ(c.out(), expect);
    EXPECT_EQ(c.err(), banner_with("ff3e::a ff3e::b ff3e::c ", 3, std::string(kChosen) + " ", 1) +
                           "mcg: [ff3e::b]\nmcg: [ff3e::c]\n");
    for (const char *g : groups) {
        EXPECT_EQ(testns::source_filters(g), "") << g;
    }
}

// Two sources of two groups: each group is joined for each source, and a
// third source is left out.
TEST_F(sources_e2e, every_group_is_joined_for_each_source)
{
    const char *groups[] = {"ff3e::d", "ff3e::e"};
    testproc::child c;
    start(c, recorder_args({groups[0], groups[1]},
                           {"-i", "veth1", "-f", "-w", "1", "-s", kChosen, "-s", kSecond}));
    for (const char *g : groups) {
        ASSERT_TRUE(wait_for_filters(g, filters("veth1", {kChosen, kSecond}))) << g;
    }
    std::string expect;
    for (int g = 0; g < 2; g++) {
        testproc::sender a(groups[g], port_, "veth0", kChosen),
            b(groups[g], port_, "veth0", kSecond), x(groups[g], port_, "veth0", kOther);
        const std::string da = bytes(400, 2 * g), db = bytes(500, 2 * g + 1);
        ASSERT_TRUE(a.send(da));
        ASSERT_TRUE(x.send(bytes(600, 1)));
        ASSERT_TRUE(b.send(db));
        expect += da + db;
        sleep_ms(10);  // paced
    }
    std::string raw;
    ASSERT_NO_FATAL_FAILURE(expect_one_recording(c, expect, &raw));
    EXPECT_EQ(c.err(),
              banner_with("ff3e::d ff3e::e ", 2, std::string(kChosen) + " " + kSecond + " ", 2) +
                  "mcg: [ff3e::e]\n[veth1] New log file: " + raw + " (4 packets)\n");
}

// Without -i the sources are joined on the interface the system chooses
// for the group, as an any-source recorder joins there.  Unicast datagrams
// to the port stay out: with one group the socket is bound to the group;
// with several it is bound to every address, and the sender check leaves
// out the datagram of another source.
TEST_F(sources_e2e, without_interface_joins_where_the_system_chooses)
{
    testproc::child plain;
    start(plain, recorder_args({"ff3e::f0"}, {}));
    std::string chosen_if;
    testproc::wait_until(
        [&] {
            const std::vector<std::string> names = testns::joined_on("ff3e::f0");
            chosen_if = names.empty() ? "" : names[0];
            return !names.empty();
        },
        5000);
    ASSERT_FALSE(chosen_if.empty());
    plain.signal(SIGTERM);
    ASSERT_TRUE(plain.wait(5000));

    struct run {
        std::vector<std::string> groups;
        bool unicast_from_chosen;  // whether that one is sent
    };
    const run runs[] = {{{"ff3e::f1"}, true}, {{"ff3e::f2", "ff3e::f3"}, false}};
    for (const run &r : runs) {
        SCOPED_TRACE(r.groups[0]);
        testproc::child c;
        start(c, recorder_args(r.groups, {"-w", "1", "-s", kChosen}));
        std::string names;
        for (const auto &g : r.groups) {
            ASSERT_TRUE(wait_for_filters(g.c_str(), filters(chosen_if.c_str(), {kChosen})))
                << testns::source_filters(g.c_str());
            names += g + " ";
        }
        testproc::sender chosen(r.groups.back().c_str(), port_, "veth0", kChosen);
        testproc::sender unicast_chosen("::1", port_, "veth0", kChosen);
        testproc::sender unicast_other("::1", port_, "veth0", kOther);
        ASSERT_TRUE(chosen.ok() && unicast_chosen.ok() && unicast_other.ok());
        const std::string a = bytes(100, 1), b = bytes(120, 2);
        ASSERT_TRUE(chosen.send(a));
        if (r.unicast_from_chosen) {
            ASSERT_TRUE(unicast_chosen.send(bytes(130, 3)));
        }
        ASSERT_TRUE(unicast_other.send(bytes(140, 4)));
        sleep_ms(20);  // paced: b comes last
        ASSERT_TRUE(chosen.send(b));
        ASSERT_TRUE(c.wait(10000));
        EXPECT_EQ(c.exit_code(), 0);
        EXPECT_EQ(c.out(), a + b);
        std::string further;
        for (size_t i = 1; i < r.groups.size(); i++) {
            further += "mcg: [" + r.groups[i] + "]\n";
        }
        EXPECT_EQ(c.err(), banner_with(names, static_cast<int>(r.groups.size()),
                                       std::string(kChosen) + " ", 1) +
                               further);
    }
}

// A join the kernel refuses ends the run with status 1 before anything is
// recorded: here no interface has a route for the groups.
TEST_F(sources_e2e, join_that_fails_ends_with_status_1)
{
    const char *routes[] = {"veth1", "veth0"};  // restored in this order
    for (const char *dev : routes) {
        const std::string del =
            std::string("ip -6 route del multicast ff00::/8 dev ") + dev + " table local";
        ASSERT_EQ(std::system(del.c_str()), 0);
    }
    testproc::child c;
    start(c, recorder_args({"ff3e::10", "ff3e::11"}, {"-f", "-s", kChosen}));
    const bool ended = c.wait(5000);
    for (const char *dev : routes) {
        const std::string add = std::string("ip -6 route append multicast ff00::/8 dev ") + dev +
                                " table local metric 256 proto kernel";
        EXPECT_EQ(std::system(add.c_str()), 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(c.exit_code(), 1);
    EXPECT_EQ(c.err(), banner_with("ff3e::10 ff3e::11 ", 2, std::string(kChosen) + " ", 1) +
                           "setsockopt(MCAST_JOIN_SOURCE_GROUP): No such device\n"
                           "mcgrab: cannot join group ff3e::10 from source fd00::3: No such "
                           "device\n");
    EXPECT_EQ(c.out(), "");
    EXPECT_EQ(dir_.files(), std::vector<std::string>{});  // no temporary file
}

}  // namespace
