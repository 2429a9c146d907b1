/*
 * Runs UserDefaults against a real JSON file in a scratch directory. Values are mostly set through
 * one instance and read through a second one on the same path, so that the file is checked and not
 * the writer's memory. Other tests keep several instances, threads or processes on one file, where
 * each write has to merge with what the others stored. Damaged files are written by hand and must
 * be moved aside with their bytes intact. The last test changes environment variables and puts
 * them back.
 */
#include "platform/UserDefaults.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using platform::DefaultsValue;
using platform::UserDefaults;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Matches by prefix only, so the tests do not depend on how the rest of the name is chosen.
std::vector<fs::path> corruptCopies(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("defaults.json.corrupt-")) out.push_back(e.path());
    return out;
}

DefaultsValue::Data allBytes() {
    DefaultsValue::Data d;
    for (int i = 0; i < 256; ++i) d.push_back(static_cast<std::uint8_t>(i));
    return d;
}

// dir must stay declared before file: members are initialised in that order and file is built from
// dir.path(). The fixture does not create the folders cfg/BrimloPlayer, so the first successful
// set has to.
class UserDefaultsTest : public ::testing::Test {
protected:
    brimlo::testing::ScratchDir dir;
    fs::path file = dir.path() / "cfg" / "BrimloPlayer" / "defaults.json";
};

TEST_F(UserDefaultsTest, EveryKindRoundTripsThroughTheFileUnderAnyKey) {
    // Many of these sit where JSON blurs a type or a value. 2.0 must return as a Double and not as
    // the integer 2, and the int64 extremes would lose digits on the way through a double. Dots
    // and slashes in a key are plain characters, not a path into nested dictionaries.
    const std::vector<std::pair<std::string, DefaultsValue>> cases = {
        {"qx.launch.bareHint", false},
        {"qx.turbo.enabled", true},
        {"qx.turbo.rate", 3},
        {"int.min", std::numeric_limits<std::int64_t>::min()},
        {"int.max", std::numeric_limits<std::int64_t>::max()},
        {"double.whole", 2.0},
        {"double.tiny", 5e-324},
        {"double.neg", -1234.5678},
        {"qx.pos./home/ann/Movies/a.b/c d.mkv", 42.5},
        {"qx.timeline.style", "tide"},
        {"text.unicode", "字幕 \xF0\x9F\x8E\xAC \"quoted\" \\ /"},
        {"text.empty", ""},
        {"data.empty", DefaultsValue::Data{}},
        {"data.bytes", allBytes()},
        {"data.oneByte", DefaultsValue::Data{0xFF}},
        {"data.twoBytes", DefaultsValue::Data{0x00, 0x01}},
        {"AppleLanguages", DefaultsValue::Array{"zh-Hans", "en"}},
        {"array.mixed", DefaultsValue::Array{true, 1, 1.5, "x", DefaultsValue::Data{1, 2}, DefaultsValue::Array{},
                                             DefaultsValue::Dictionary{}}},
        {"dev.brimloplayer.frc.calib.s.m.15.4",
         DefaultsValue::Dictionary{{"sessions", 2}, {"pairsPerSec", 59.9}, {"latencyMs", 12.0}}},
        // Dictionary keys that look like our Data tag stay dictionary keys.
        {"dict.tagLike", DefaultsValue::Dictionary{{"$data", "AAAA"}}},
        {"dict.dollar", DefaultsValue::Dictionary{{"$", 1}, {"$$x", 2}, {"a/b.c", 3}}},
        {"$topLevelDollar", 7},
        {"/", "slash"},
        {".", "dot"},
    };
    {
        UserDefaults d(file);
        for (const auto& [key, value] : cases) EXPECT_TRUE(d.set(key, value)) << key;
    }
    // The writer is gone by now, so this instance can know the values only from the file.
    UserDefaults fresh(file);
    for (const auto& [key, value] : cases) {
        auto got = fresh.objectForKey(key);
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_EQ(*got, value) << key << " read back as " << DefaultsValue::typeName(got->type());
    }
    // Equal counts show that no key was split, merged with another or added on the side.
    EXPECT_EQ(fresh.dictionaryRepresentation().size(), cases.size());

    // Bool is written as a JSON boolean, never 0/1, and Data under its tag.
    std::string text = slurp(file);
    EXPECT_NE(text.find("\"qx.turbo.enabled\": true"), std::string::npos) << text;
    EXPECT_NE(text.find("\"qx.launch.bareHint\": false"), std::string::npos) << text;
    // The single byte 0xFF is "/w==" in base64. The search text includes the line break and tabs,
    // so a change of the file's indentation fails here too.
    EXPECT_NE(text.find("\"data.oneByte\": {\n\t\t\"$data\": \"/w==\""), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(fs::path(file).concat(".tmp")));
    // Exactly 0600: the owner may read and write, and nobody else has access.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UserDefaultsTest, TypedReadsNeverConvertBetweenBoolNumberAndText) {
    UserDefaults d(file);
    ASSERT_TRUE(d.set("b", true));
    ASSERT_TRUE(d.set("i", 1));
    ASSERT_TRUE(d.set("whole", 4.0));
    ASSERT_TRUE(d.set("frac", 4.5));
    ASSERT_TRUE(d.set("s", "1"));
    ASSERT_TRUE(d.set("strings", DefaultsValue::Array{"a", "b"}));
    ASSERT_TRUE(d.set("mixed", DefaultsValue::Array{"a", 1}));

    EXPECT_EQ(d.boolForKey("b"), true);
    EXPECT_EQ(d.boolForKey("i"), std::nullopt);
    EXPECT_EQ(d.boolForKey("s"), std::nullopt);
    EXPECT_EQ(d.integerForKey("b"), std::nullopt);
    EXPECT_EQ(d.integerForKey("i"), 1);
    // A Double reads as an integer when it has no fraction: 4.0 gives 4, while 4.5 below gives
    // nothing. The other way, integer 1 reads as 1.0.
    EXPECT_EQ(d.integerForKey("whole"), 4);
    EXPECT_EQ(d.integerForKey("frac"), std::nullopt);
    EXPECT_EQ(d.integerForKey("s"), std::nullopt);
    EXPECT_EQ(d.doubleForKey("i"), 1.0);
    EXPECT_EQ(d.doubleForKey("frac"), 4.5);
    EXPECT_EQ(d.doubleForKey("b"), std::nullopt);
    EXPECT_EQ(d.stringForKey("i"), std::nullopt);
    EXPECT_EQ(d.stringForKey("s"), "1");
    EXPECT_EQ(d.stringArrayForKey("strings"), (std::vector<std::string>{"a", "b"}));
    // One element that is not text refuses the whole array; it is not skipped.
    EXPECT_EQ(d.stringArrayForKey("mixed"), std::nullopt);
    EXPECT_EQ(d.dataForKey("s"), std::nullopt);
    EXPECT_EQ(d.dictionaryForKey("strings"), std::nullopt);
    EXPECT_EQ(d.boolForKey("absent"), std::nullopt);

    // Storing what is already stored writes nothing.
    auto before = fs::last_write_time(file);
    // A file replaced by a new one gets another inode, so an unchanged number shows that no write
    // took place, even where the timestamp is too coarse to tell.
    auto inode = [&] { struct stat st {}; ::stat(file.c_str(), &st); return st.st_ino; };
    auto inodeBefore = inode();
    EXPECT_TRUE(d.set("i", 1));
    EXPECT_EQ(inode(), inodeBefore);
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_TRUE(d.set("i", 1.0));  // a Double is another value
    EXPECT_NE(inode(), inodeBefore);
    EXPECT_EQ(d.objectForKey("i"), DefaultsValue(1.0));
    ASSERT_TRUE(d.set("i", 1));

    EXPECT_TRUE(d.removeObjectForKey("b"));
    // Removing a key that is not there counts as success.
    EXPECT_TRUE(d.removeObjectForKey("never.there"));
    EXPECT_EQ(UserDefaults(file).objectForKey("b"), std::nullopt);
    EXPECT_EQ(UserDefaults(file).integerForKey("i"), 1);
}

TEST_F(UserDefaultsTest, RefusedValuesChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    DefaultsValue deep = 1;
    // The loop runs kMaxDepth + 1 times, so the value ends up nested one level deeper than the
    // limit.
    for (int i = 0; i <= UserDefaults::kMaxDepth; ++i) deep = DefaultsValue::Array{deep};
    // The bad part is sometimes buried: a NaN in an array, an infinity two levels down, a
    // dictionary key that is not UTF-8. The checks therefore have to cover the whole value as well
    // as the top-level key, which the last two entries test.
    const std::vector<std::pair<std::string, DefaultsValue>> refused = {
        {"k", nan},
        {"k", inf},
        {"k", -inf},
        {"k", DefaultsValue::Array{1, nan}},
        {"k", DefaultsValue::Dictionary{{"x", DefaultsValue::Array{inf}}}},
        {"k", std::string("bad \xC3(")},
        {"k", DefaultsValue::Dictionary{{std::string("\xFF"), 1}}},
        {"k", deep},
        {"", 1},
        {std::string("qx.pos./media/\xE9t\xE9.mkv"), 1.0},  // a Latin-1 file name is not UTF-8
    };
    UserDefaults d(file);
    ASSERT_TRUE(d.set("k", "kept"));
    for (const auto& [key, value] : refused) {
        EXPECT_FALSE(d.set(key, value)) << key;
        EXPECT_EQ(d.stringForKey("k"), "kept");
    }
    // Opened anew, the file holds "k" alone, so no refused value reached the disk either.
    EXPECT_EQ(UserDefaults(file).dictionaryRepresentation().size(), 1u);
}

TEST_F(UserDefaultsTest, CorruptFileIsMovedAsideReportedAndNeverWiped) {
    // Well-formed JSON, but with a thousand arrays inside each other, so it is the depth that has
    // to be refused.
    std::string deepJson = "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
    // The large number is 2^64 - 1, above the int64 maximum of 9223372036854775807; it must not be
    // rounded or wrapped into range.
    const std::vector<std::string> corrupt = {
        "{\"a\": 1",                              // cut short
        "",                                       // empty
        "[1, 2]",                                 // not an object
        "{\"a\": null}",                          // a kind we never write
        "{\"a\": {\"$data\": \"not base64!\"}}",  // bad Data
        "{\"a\": 18446744073709551615}",          // beyond Int
        deepJson,
    };
    for (const auto& text : corrupt) {
        // Clears the copy set aside by the previous case, so that exactly one is expected below.
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        spit(file, text);

        ::testing::internal::CaptureStderr();
        // Stderr is captured from before construction until after the first read, so the report is
        // caught whichever of the two loads the file.
        UserDefaults d(file);
        EXPECT_EQ(d.dictionaryRepresentation().size(), 0u) << text.substr(0, 40);
        std::string log = ::testing::internal::GetCapturedStderr();

        auto aside = corruptCopies(file.parent_path());
        ASSERT_EQ(aside.size(), 1u) << text.substr(0, 40);
        EXPECT_EQ(slurp(aside[0]), text);
        EXPECT_NE(log.find("[Defaults]"), std::string::npos) << log;
        // The report has to name the copy, so that a user can find the old settings.
        EXPECT_NE(log.find(aside[0].string()), std::string::npos) << log;

        EXPECT_TRUE(d.set("fresh", 1));
        EXPECT_EQ(UserDefaults(file).integerForKey("fresh"), 1);
        // Saving new settings must leave the copy that was set aside as it was.
        EXPECT_EQ(slurp(aside[0]), text);
    }
}

TEST_F(UserDefaultsTest, AProcessKeepsItsLastGoodStateWhenTheFileIsDamagedUnderIt) {
    UserDefaults d(file);
    ASSERT_TRUE(d.set("a", 1));
    ASSERT_TRUE(d.set("b", "two"));
    spit(file, "garbage that is long enough to change the size");

    ::testing::internal::CaptureStderr();
    // The read finds the damaged file, moves it aside and still answers from what this instance
    // last knew.
    EXPECT_EQ(d.integerForKey("a"), 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(corruptCopies(file.parent_path()).size(), 1u);

    // This write has to store the whole remembered state, not just "c", since the good file is
    // gone; the fresh instance below then finds all three keys.
    ASSERT_TRUE(d.set("c", 3));
    UserDefaults fresh(file);
    EXPECT_EQ(fresh.integerForKey("a"), 1);
    EXPECT_EQ(fresh.stringForKey("b"), "two");
    EXPECT_EQ(fresh.integerForKey("c"), 3);
}

TEST_F(UserDefaultsTest, WritersMergeWithWhatOthersWroteMeanwhile) {
    UserDefaults app(file);
    UserDefaults preview(file);
    ASSERT_TRUE(app.set("shared", "app"));
    ASSERT_TRUE(app.set("app.only", 1));
    ASSERT_TRUE(preview.set("preview.only", 2));  // preview never read before: must not drop app's keys
    ASSERT_TRUE(preview.set("shared", "preview"));
    // app sees the other instance's write without calling synchronize, so a read must notice that
    // the file has changed.
    EXPECT_EQ(app.stringForKey("shared"), "preview");
    EXPECT_EQ(app.integerForKey("preview.only"), 2);
    ASSERT_TRUE(app.removeObjectForKey("preview.only"));
    EXPECT_EQ(preview.objectForKey("preview.only"), std::nullopt);
    EXPECT_EQ(preview.integerForKey("app.only"), 1);
    EXPECT_TRUE(preview.synchronize());
}

TEST_F(UserDefaultsTest, ABatchIsOneMergedWriteAndIsRefusedWhole) {
    UserDefaults a(file), b(file);
    ASSERT_TRUE(a.set("keep", DefaultsValue(1)));
    ASSERT_TRUE(a.set("gone", DefaultsValue(2)));
    ASSERT_TRUE(b.set("other", DefaultsValue("b's")));  // a has not seen it yet
    // The batch is applied to what the file holds now, not to a's older picture of it, or "other"
    // would be lost. Removing an absent key inside a batch does not refuse it.
    ASSERT_TRUE(a.applyChanges({{"gone", std::nullopt},
                                {"new", DefaultsValue(true)},
                                {"twice", DefaultsValue(1)},
                                {"twice", DefaultsValue(2)},  // a later change of a key wins
                                {"never.there", std::nullopt}}));
    UserDefaults fresh(file);
    EXPECT_EQ(fresh.integerForKey("keep"), 1);
    EXPECT_FALSE(fresh.objectForKey("gone"));
    EXPECT_EQ(fresh.boolForKey("new"), true);
    EXPECT_EQ(fresh.integerForKey("twice"), 2);
    EXPECT_EQ(fresh.stringForKey("other"), "b's") << "what another writer stored stays";

    // One refused change refuses the batch: nothing else is applied.
    EXPECT_FALSE(a.applyChanges({{"keep", std::nullopt}, {"nan", DefaultsValue(std::nan(""))}}));
    EXPECT_FALSE(a.applyChanges({{"keep", std::nullopt}, {"", DefaultsValue(1)}}));
    // In both batches the removal of "keep" comes before the refused change, so its survival shows
    // that earlier changes of a refused batch do not take effect.
    EXPECT_EQ(UserDefaults(file).integerForKey("keep"), 1);

    // Of the four keys now stored, only b's remains.
    ASSERT_TRUE(a.removeObjectsForKeys({"keep", "new", "twice"}));
    const auto left = UserDefaults(file).dictionaryRepresentation();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.contains("other"));
    EXPECT_TRUE(a.applyChanges({})) << "an empty batch is nothing to do";
}

TEST_F(UserDefaultsTest, ConcurrentProcessesAndThreadsLoseNoKey) {
    constexpr int kProcesses = 4;
    constexpr int kThreads = 4;
    constexpr int kKeys = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // The parent has started no threads of its own here; each child creates its threads after
        // the fork.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child writes through two instances from several threads.
            bool ok = true;
            {
                // Two instances in one process need to exclude each other as well, which a lock
                // held per process would not achieve.
                UserDefaults a(file);
                UserDefaults b(file);
                std::vector<std::thread> threads;
                std::atomic<bool> allOk{true};
                for (int t = 0; t < kThreads; ++t) {
                    // t is captured by value because the loop changes it while threads run. p may
                    // be a reference, since the child joins its threads and exits before p could
                    // change.
                    threads.emplace_back([&, t] {
                        // Odd threads write through a and even ones through b, so each instance is
                        // also shared by two threads.
                        UserDefaults& d = (t % 2) ? a : b;
                        for (int k = 0; k < kKeys; ++k) {
                            std::string key = "p" + std::to_string(p) + "/t" + std::to_string(t) + ".k" + std::to_string(k);
                            if (!d.set(key, k)) allOk = false;
                            // Every thread also overwrites this one key, so writers compete for
                            // the same entry and not only for the file.
                            if (!d.set("last.writer", p)) allOk = false;
                        }
                    });
                }
                for (auto& th : threads) th.join();
                // Copied out because allOk ends with this scope. The scope also destroys both
                // instances before _exit, which runs no destructors and none of the exit handlers
                // inherited from the parent.
                ok = allOk;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto all = UserDefaults(file).dictionaryRepresentation();
    // 4 processes times 4 threads times 25 keys is 400, and "last.writer" makes 401. Its value is
    // left unchecked, as any process may come last.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kProcesses * kThreads * kKeys + 1));
    for (int p = 0; p < kProcesses; ++p)
        for (int t = 0; t < kThreads; ++t)
            for (int k = 0; k < kKeys; ++k) {
                std::string key = "p" + std::to_string(p) + "/t" + std::to_string(t) + ".k" + std::to_string(k);
                ASSERT_TRUE(all.contains(key)) << key;
                EXPECT_EQ(all[key], DefaultsValue(k));
            }
}

TEST(UserDefaultsPath, FollowsXdgConfigHomeElseHome) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // Only an absolute XDG_CONFIG_HOME counts. A relative or empty value is treated like an unset
    // one, written here as null, and leads to .config under HOME.
    const Case cases[] = {
        {"/x/cfg", "/home/ann", "/x/cfg/BrimloPlayer/defaults.json"},
        {"relative/cfg", "/home/ann", "/home/ann/.config/BrimloPlayer/defaults.json"},
        {"", "/home/ann", "/home/ann/.config/BrimloPlayer/defaults.json"},
        {nullptr, "/home/ann", "/home/ann/.config/BrimloPlayer/defaults.json"},
    };
    // Copied into strings because the pointers from getenv may not survive the setenv calls below.
    std::optional<std::string> savedXdg, savedHome;
    if (const char* v = getenv("XDG_CONFIG_HOME")) savedXdg = v;
    if (const char* v = getenv("HOME")) savedHome = v;
    for (const auto& c : cases) {
        if (c.xdg) setenv("XDG_CONFIG_HOME", c.xdg, 1); else unsetenv("XDG_CONFIG_HOME");
        setenv("HOME", c.home, 1);
        // The path must follow the environment on each call; an answer remembered from the first
        // case would fail the second.
        EXPECT_EQ(UserDefaults::defaultPath(), fs::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
    }
    // A variable that was unset before is unset again, not left empty, so later tests in this
    // process find the environment as it was.
    if (savedXdg) setenv("XDG_CONFIG_HOME", savedXdg->c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
    if (savedHome) setenv("HOME", savedHome->c_str(), 1); else unsetenv("HOME");
}

}  // namespace
