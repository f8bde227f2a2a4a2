// Random sessions: what a seed draws, and how q7-sim runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli/random_session.h"
#include "output/inventory.h"
#include "process.h"

namespace {

const std::string kSim = Q7_SIM_PATH;

std::string line_of(const sim::RandomSession& s) { return sim::shell_line(s.words); }

// A seed draws its session word for word, whatever ran before; the program named or drawn.
TEST(RandomSessions, OneSeedDrawsOneSession) {
    // The largest 64-bit value is here for the edge: below it, seed + 1 wraps to 0, which is well
    // defined for an unsigned type.
    for (const uint64_t seed : {0ull, 1ull, 99ull, 18446744073709551615ull}) {
        // An empty name leaves the choice of program to the seed; the others fix it.
        for (const std::string program : {"", "upgrade", "board-test", "station"}) {
            SCOPED_TRACE(std::to_string(seed) + " " + program);
            const auto a = sim::draw_session(seed, program, "/tmp/d", {});
            // The result is dropped on purpose. A draw from another seed in between would change b
            // if the generator kept any state from one call to the next.
            sim::draw_session(seed + 1, program, "/tmp/d", {});
            const auto b = sim::draw_session(seed, program, "/tmp/d", {});
            EXPECT_EQ(line_of(a), line_of(b));
            EXPECT_EQ(a.fixtures.size(), b.fixtures.size());
            // The program is the first word even when the seed chose it, so the line alone is
            // enough to repeat the session.
            EXPECT_EQ(a.words.front(), "--program=" + a.program);
            if (!program.empty()) {
                EXPECT_EQ(a.program, program);
            }
            const auto dashes = std::find(a.words.begin(), a.words.end(), "--");
            EXPECT_NE(dashes, a.words.end()) << "the program's words follow --";
        }
    }
    // Without this check a generator that ignored its seed would pass all of the loop above.
    EXPECT_NE(line_of(sim::draw_session(1, "station", "/tmp/d", {})),
              line_of(sim::draw_session(2, "station", "/tmp/d", {})));
    // q7-sim runs the words the generator draws.
    const std::string dir = temp_path("shown");
    // Seed, program and folder must be the same as in the draw below. The folder counts too, since
    // its path can appear in the drawn words.
    const ProcessResult shown = run_process(
        {kSim, "--random=7", "--program=station", "--random-dir=" + dir, "--random-show"});
    EXPECT_EQ(shown.status, 0);
    const std::string drawn = line_of(sim::draw_session(7, "station", dir, {})) + "\n";
    // This has to stop the test on failure: the sizes are unsigned, so with a shorter output the
    // subtraction below would wrap and substr would throw. It also demands some text ahead of the
    // drawn line, of which only the tail is compared.
    ASSERT_GT(shown.out.size(), drawn.size());
    EXPECT_EQ(shown.out.substr(shown.out.size() - drawn.size()), drawn);
}

// Over a few thousand seeds every kind of event is drawn for the programs it concerns, and
// no word names a path outside the session's folder but the host's own streams and devices.
TEST(RandomSessions, DrawEveryKindOfEvent) {
    // One kind of event: it counts as drawn when a single session runs this program and holds this
    // text somewhere in its line.
    struct Kind {
        const char* program;
        const char* word;
    };
    // An entry ending in a space matches a whole word, because a space is appended to each line:
    // "--firmware-size=1 " is not found in "--firmware-size=1000 ". Entries ending in ':', '=' or
    // '@' accept whatever value follows. The paths start with /s, the folder passed to the draw
    // below, so the two must change together.
    constexpr Kind kKinds[] = {
        {"upgrade", "--fault=silent:"},        {"upgrade", "--fault=init-after:"},
        {"upgrade", "--fault=status:"},        {"upgrade", "--fault=reply-status:"},
        {"upgrade", "--fault=bad-sum:"},       {"upgrade", "--fault=no-header:"},
        {"upgrade", "--fault=noise:"},         {"upgrade", "--fault=fpga-init-stuck"},
        {"upgrade", "--fault=tx-stuck:"},      {"upgrade", "--fault=no-memory:"},
        {"board-test", "--fault=ignore:"},     {"board-test", "--fault=no-nonce:"},
        {"upgrade", "--fault=disk-full"},      {"station", "--fault=disk-full-after:"},
        {"upgrade", "--signal=INT@"},          {"board-test", "--signal=TERM@"},
        {"board-test", "--remove=J2@"},        {"station", "--insert=J3@"},
        {"station", "--key="},                 {"station", "--boards=J4"},
        {"upgrade", "--missing="},             {"upgrade", "--firmware-size=1 "},
        {"upgrade", "--firmware-size=257 "},   {"upgrade", "--no-firmware"},
        {"station", "--firmware-kind=fifo"},   {"upgrade", "--firmware=/s/image.bin"},
        {"board-test", "--no-config"},         {"board-test", "--config=/s/Config.ini"},
        {"station", "--id="},                  {"upgrade", "--lock-dir=/s/lock"},
        {"upgrade", "--parallel"},             {"upgrade", "--detected-board"},
        {"upgrade", "--wait="},                {"upgrade", "--progress"},
        {"station", "--upgrade"},              {"station", "--key "},
        {"upgrade", "--result=/proc/self/fd/1"}, {"station", "--log=/dev/null"},
        {"board-test", "--metrics=/dev/stdout"}, {"upgrade", "--result=/s/missing/"},
        {"upgrade", "--state-dir=/s/state "},  {"board-test", "--inventory=/s/out/inventory.json "},
        {"station", "--state-dir=/s/state "},  {"station", "--inventory=/s/out/inventory.json "},
        {"upgrade", "--inventory=/s/ro/"},     {"board-test", "--inventory=/s/out/q7-inventory.prom "},
        {"station", "--log=/s/ro/"},           {"board-test", "--metrics=/s/out/alias-"},
    };
    std::vector<std::string> lines;
    std::set<sim::Fixture::Kind> fixtures;
    size_t hostile = 0;
    constexpr uint64_t kSeeds = 3000;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        // No program is given, so the seeds also have to spread over the programs named in the
        // table.
        const auto s = sim::draw_session(seed, "", "/s", {});
        hostile += s.hostile ? 1 : 0;
        for (const sim::Fixture& f : s.fixtures) {
            fixtures.insert(f.kind);
            // rfind with position 0 can only match at the very start, which makes it a prefix
            // test.
            EXPECT_EQ(f.path.rfind("/s/", 0), 0u) << f.path;
        }
        lines.push_back(line_of(s) + " ");
    }
    for (const Kind& k : kKinds) {
        // The program must stand at position 0, so an event drawn only for another program does
        // not count. The search ends at the first session that fits.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) {
                                    return l.find("--program=" + std::string(k.program)) == 0 &&
                                           l.find(k.word) != std::string::npos;
                                }))
            << k.program << " never draws " << k.word;
    }
    EXPECT_EQ(fixtures.size(), 6u) << "every kind of fixture is made by some session";
    // Most sessions are valid runs; a share tries the refusals.
    EXPECT_GT(hostile, kSeeds / 10);
    // With 3000 seeds the two bounds allow 301 to 999 hostile sessions.
    EXPECT_LT(hostile, kSeeds / 3);
}

// A pre-seeded inventory is one the programs take as one, outside the hostile share; some
// hostile sessions seed a file they must set aside. Each has a kept copy to rerun from.
TEST(RandomSessions, SeedInventoriesTheProgramsReadAsDrawn) {
    // Both counts are needed at the end: if no session seeded an inventory, the loops below would
    // check nothing and still pass.
    size_t valid = 0;
    size_t corrupt = 0;
    for (uint64_t seed = 1; seed <= 3000; ++seed) {
        const auto s = sim::draw_session(seed, "", "/s", {});
        for (const auto& [copy, path] : s.restore) {
            SCOPED_TRACE(std::to_string(seed) + " " + path);
            // Looks up the contents of the fixture at a path. A path without a fixture gives
            // "(none)", which is not JSON, so a pair missing on both sides compares equal but is
            // then counted as corrupt and accepted only in a hostile session.
            const auto data_of = [&](const std::string& p) {
                const auto f = std::find_if(s.fixtures.begin(), s.fixtures.end(),
                                            [&](const sim::Fixture& x) { return x.path == p; });
                return f == s.fixtures.end() ? std::string("(none)") : f->data;
            };
            EXPECT_EQ(data_of(copy), data_of(path));
            // The last argument turns exceptions off: text that does not parse gives a discarded
            // value instead of ending the test.
            const auto doc = nlohmann::ordered_json::parse(data_of(path), nullptr, false);
            // The order matters: the validity check runs only on a document that is within the
            // size limit and has parsed.
            const bool good = data_of(path).size() <= Q7_INVENTORY_MAX_BYTES &&
                              !doc.is_discarded() && Q7_inventory_valid(doc);
            // This works one way only: a corrupt file requires a hostile session, but a hostile
            // session may well seed a good one.
            EXPECT_TRUE(good || s.hostile) << data_of(path).substr(0, 400);
            (good ? valid : corrupt) += 1;
        }
    }
    EXPECT_GT(valid, 100u);
    EXPECT_GT(corrupt, 10u);
}

// A session that passes leaves nothing; q7-sim refuses other options beside --random.
TEST(RandomSessions, RunsInItsFolderAndRemovesIt) {
#ifdef Q7_TEST_EMULATOR
    GTEST_SKIP() << "a session runs q7-sim again as its child, which a cross build's emulator "
                    "does not start";
#endif
    const std::string dir = temp_path("random-session");
    // Seed 2's upgrade: a valid run whose claims are all true.
    const ProcessResult r =
        run_host_process({kSim, "--random=2", "--program=upgrade", "--random-dir=" + dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("q7-sim: random session 2: upgrade"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" claims, passed"), std::string::npos) << r.err;
    struct stat st {};
    // stat is expected to fail, since the folder must no longer exist after the run.
    EXPECT_NE(::stat(dir.c_str(), &st), 0) << "the folder of a passed session is removed";

    // Three refusals: an option that --random does not go with, a seed that is no number, and a
    // program that does not exist.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{kSim, "--random=1", "--boards=J2"},
          {kSim, "--random=x"},
          {kSim, "--random=1", "--program=flasher"}}) {
        const ProcessResult refused = run_host_process(bad);
        EXPECT_EQ(refused.status, 64) << bad[1];
        EXPECT_NE(refused.err.find("q7-sim: "), std::string::npos);
    }
}

}  // namespace
