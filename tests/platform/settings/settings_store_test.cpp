// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/settings/settings_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings/settings_json.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace varnelo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A long pause: nothing is written unless the test flushes.
constexpr auto kNeverByItself = std::chrono::milliseconds(std::chrono::hours(1));

struct TempFolder {
    fs::path root;
    TempFolder() {
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable string.
        std::string pattern = (fs::temp_directory_path() / "varnelo-settings-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(root); }
    fs::path operator/(const std::string& name) const { return root / name; }
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    // The unnamed stream closes at the end of the statement, so the text is in the file before a
    // store looks at it.
    std::ofstream(path, std::ios::binary) << text;
}

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky, so a stray
    // special bit fails the comparison too.
    return info.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting makes the list comparable. Dot files are listed as
    // well, so a leftover temporary file would show.
    std::sort(names.begin(), names.end());
    return names;
}

// First in this file: GLib reads the environment once, at the first question.
TEST(SettingsStore, LivesInTheHomesConfigFolderWhenXdgConfigHomeIsRelative) {
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", "relative/config", 1), 0);
    ASSERT_EQ(setenv("HOME", "/home/someone", 1), 0);
    EXPECT_EQ(SettingsStore::defaultDirectory(), "/home/someone/.config/varnelo");
}

TEST(SettingsStore, KeepsItsItemsForTheNextStoreInAPrivateFile) {
    TempFolder temp;
    const fs::path dir = temp / "config" / "varnelo";
    {
        SettingsStore store(dir.string(), kNeverByItself);
        EXPECT_EQ(store.getItem("sound"), std::nullopt);
        EXPECT_FALSE(fs::exists(dir)) << "reading alone creates nothing";
        EXPECT_TRUE(store.setItem("sound", "2"));
        EXPECT_TRUE(store.setItem("clicks", "off"));
        // Set and removed within one pending burst, so this key must not turn up in the file.
        EXPECT_TRUE(store.setItem("gone", "soon"));
        store.removeItem("gone");
        store.removeItem("never there");
        EXPECT_EQ(store.getItem("sound"), "2");
        EXPECT_EQ(store.getItem("gone"), std::nullopt);
    }  // the store writes what is pending as it goes
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / "settings.json"), 0600u);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"settings.json"});

    SettingsStore again(dir.string(), kNeverByItself);
    EXPECT_EQ(again.getItem("sound"), "2");
    EXPECT_EQ(again.getItem("clicks"), "off");
    EXPECT_EQ(again.getItem("gone"), std::nullopt);
    // The last 8 characters are exactly "/varnelo", so this holds for whatever config folder comes
    // before it.
    EXPECT_EQ(
        SettingsStore::defaultDirectory().substr(SettingsStore::defaultDirectory().size() - 8),
        "/varnelo");
}

TEST(SettingsStore, RefusesKeysAndValuesBeyondTheLimits) {
    TempFolder temp;
    SettingsStore store(temp.root.string(), kNeverByItself);
    // Both limits are inclusive: 256 bytes of key and 65536 bytes of value pass, one byte more of
    // either is refused.
    EXPECT_TRUE(store.setItem(std::string(256, 'k'), std::string(64 * 1024, 'v')));
    EXPECT_FALSE(store.setItem(std::string(257, 'k'), "v"));
    EXPECT_FALSE(store.setItem("k", std::string(64 * 1024 + 1, 'v')));
    // The file must read back: text that is not UTF-8 never gets in.
    EXPECT_FALSE(store.setItem("k", "\xed\xa0\x80"));  // a surrogate, encoded
    EXPECT_FALSE(store.setItem("\xff", "v"));
    // The length is given because a plain literal would end at the zero byte and store just "a".
    EXPECT_TRUE(store.setItem("nul", std::string("a\0b", 3)));
    // Both refused values for "k" must leave the key unset, not cut to fit.
    EXPECT_EQ(store.getItem("k"), std::nullopt);
    store.flush();
    SettingsStore again(temp.root.string(), kNeverByItself);
    EXPECT_EQ(again.getItem("nul"), std::string("a\0b", 3));
}

TEST(SettingsStore, WritesABurstOfChangesOnceAndAnUnchangedValueNotAtAll) {
    TempFolder temp;
    SettingsStore store(temp.root.string(), kNeverByItself);
    // Leaves eight items: "volume" ending at 199, and key0 to key6 from i % 7.
    for (int i = 0; i < 200; ++i) {
        store.setItem("volume", std::to_string(i));
        store.setItem("key" + std::to_string(i % 7), "x");
    }
    EXPECT_EQ(store.writeCount(), 0u) << "written before the pause ended";
    store.flush();
    EXPECT_EQ(store.writeCount(), 1u);
    store.flush();
    store.setItem("volume", "199");  // what the file already says
    store.flush();
    EXPECT_EQ(store.writeCount(), 1u);
    const DecodedSettings saved = decodeSettings(readFile(temp / "settings.json"));
    ASSERT_TRUE(saved.items) << saved.error;
    EXPECT_EQ(saved.items->at("volume"), "199");
    EXPECT_EQ(saved.items->size(), 8u);
}

TEST(SettingsStore, WritesByItselfOnceTheBurstIsOver) {
    TempFolder temp;
    SettingsStore store(temp.root.string(), 20ms);
    for (int i = 0; i < 50; ++i) store.setItem("volume", std::to_string(i));
    // Waits for the writer thread; how soon is not what this checks.
    ASSERT_TRUE(test::waitUntil([&] { return store.writeCount() > 0; }));
    EXPECT_EQ(store.writeCount(), 1u);
    EXPECT_NE(readFile(temp / "settings.json").find("\"49\""), std::string::npos);
}

TEST(SettingsStore, MovesABadFileAsideSaysSoOnceAndWritesAGoodOneAtTheNextChange) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"garbage", "not json at all"},
        {"cut short", "{\n  \"sound\": \"2\",\n  \"clic"},
        {"a number", "{\"sound\": 2}"},
        {"not UTF-8", "{\"sound\": \"\xc3\"}"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        writeFile(temp / "settings.json", c.text);
        test::LogCapture log;
        SettingsStore store(temp.root.string(), kNeverByItself,
                            [] { return std::time_t{1797497918}; });
        EXPECT_EQ(store.getItem("sound"), std::nullopt);
        EXPECT_EQ(store.getItem("clicks"), std::nullopt);
        const fs::path aside = temp / "settings.json.bad-20261217T085838Z";
        EXPECT_EQ(readFile(aside), c.text) << "the user's file is kept as it was";
        EXPECT_FALSE(fs::exists(temp / "settings.json"));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("moved aside as " + aside.string()), std::string::npos)
            << log.lines()[0];

        store.setItem("sound", "3");
        store.flush();
        EXPECT_EQ(log.lines().size(), 1u);
        const DecodedSettings saved = decodeSettings(readFile(temp / "settings.json"));
        ASSERT_TRUE(saved.items) << saved.error;
        EXPECT_EQ(*saved.items, (SettingsMap{{"sound", "3"}}));
    }
}

TEST(SettingsStore, AFolderItCannotWriteIsLoggedClearlyOnceAndTheChoicesLastInMemory) {
    TempFolder temp;
    writeFile(temp / "config", "a file where the folder should be");
    const fs::path dir = temp / "config" / "varnelo";
    test::LogCapture log;
    SettingsStore store(dir.string(), kNeverByItself);
    EXPECT_EQ(store.getItem("sound"), std::nullopt);
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    store.setItem("sound", "1");
    store.flush();
    store.setItem("sound", "2");
    store.flush();
    EXPECT_EQ(store.getItem("sound"), "2");
    EXPECT_EQ(store.writeCount(), 0u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Settings] cannot save the choices: cannot create the folder " +
                            dir.string()),
              std::string::npos)
        << lines[0];
}

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    // Gives 0 when there is no file. A different number later means that another file has taken
    // the name.
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Every value of one generation carries its number, so a file that mixes two
// generations, or holds part of one, shows.
std::string generationValue(int generation, int key) {
    // Generation 3, key 1 gives "3:" and 60000 times 'b', below the value limit of 65536. Forty of
    // them make a file of about 2.4 MB, so a write lasts long enough to be hit.
    return std::to_string(generation) + ":" + std::string(60000, static_cast<char>('a' + key % 26));
}

// Runs in the forked child and must not return, or the child would go on with the parent's test.
[[noreturn]] void writeGenerationsForever(const std::string& dir, int first) {
    // Only flush() writes, so every file written holds one whole generation.
    SettingsStore store(dir, kNeverByItself);
    for (int generation = first;; ++generation) {
        for (int key = 0; key < 40; ++key) {
            store.setItem("key" + std::to_string(key), generationValue(generation, key));
        }
        store.flush();
    }
}

TEST(SettingsStore, AWriteKilledAtAnyMomentLeavesTheOldFileOrTheNewOneNeverAMix) {
    TempFolder temp;
    const std::string dir = temp.root.string();
    std::mt19937 chance(20261217);
    int killedMidWrite = 0;
    int lastGeneration = -1;
    // Twenty rounds, and more (up to 200) until a kill has landed inside a
    // write: on a loaded machine most of the random kills fall between two.
    int rounds = 0;
    for (int round = 0; round < 200 && (round < 20 || killedMidWrite == 0); ++round) {
        ++rounds;
        const ino_t before = inodeOf(temp.root / "settings.json");
        const auto began = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) writeGenerationsForever(dir, round * 100000);
        // Once this child has written a whole file, a kill within about one
        // more write's time lands anywhere in the next write, whatever this
        // machine's disk and load make of its length.
        test::waitUntil([&] { return inodeOf(temp.root / "settings.json") != before; }, 20s);
        const auto cycle = std::chrono::steady_clock::now() - began;
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(
            cycle * std::uniform_real_distribution<double>(0.0, 1.0)(chance)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        for (const std::string& name : namesIn(temp.root)) {
            killedMidWrite += name.rfind(".settings.json.", 0) == 0;
        }
        if (!fs::exists(temp.root / "settings.json")) {
            ASSERT_EQ(lastGeneration, -1) << "a written file went missing";
            continue;
        }
        const DecodedSettings saved = decodeSettings(readFile(temp.root / "settings.json"));
        ASSERT_TRUE(saved.items) << "round " << round << ": " << saved.error;
        ASSERT_EQ(saved.items->size(), 40u);
        const int generation = std::stoi(saved.items->at("key0"));
        for (int key = 0; key < 40; ++key) {
            ASSERT_EQ(saved.items->at("key" + std::to_string(key)),
                      generationValue(generation, key))
                << "round " << round << ", key " << key;
        }
        EXPECT_GE(generation, lastGeneration);
        lastGeneration = generation;
    }
    std::printf("%d of %d kills landed while a temporary file was being written\n", killedMidWrite,
                rounds);
    EXPECT_GT(killedMidWrite, 0) << "no kill landed inside a write; the check proved nothing";
    EXPECT_GE(lastGeneration, 0) << "no write ever finished";

    // What a killed write left behind goes at the next load.
    SettingsStore store(dir, kNeverByItself);
    EXPECT_TRUE(store.getItem("key0"));
    EXPECT_EQ(namesIn(temp.root), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace varnelo::platform
