// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/autostart.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// status is the exit code, or -1 when the pipe could not be opened or the command did not exit
// normally. out holds standard output and standard error together.
struct Outcome {
    int status;
    std::string out;
};

// Runs the real executable with a private configuration directory, the way a
// user would type the command.
Outcome runVarnelo(const fs::path& config, const std::string& args) {
    // The assignment in front applies to this one command. The paths are quoted for the shell but
    // args is not, so "--autostart on" arrives as two arguments.
    std::string command =
        "XDG_CONFIG_HOME='" + config.string() + "' '" VARNELO_EXECUTABLE "' " + args + " 2>&1";
    Outcome run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
    // Called only after reading to the end, so the command cannot block on a full pipe. pclose
    // returns a wait status, not the exit code: on Linux, exit code 64 comes back as 64 × 256 =
    // 16384 until WEXITSTATUS unpacks it.
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Clears the folder at the start too, in case an earlier process with the same id left one. It
// does not create it, so the command has to make the missing folders itself.
struct TempConfig {
    fs::path root = fs::temp_directory_path() / ("varnelo-autostart-" + std::to_string(getpid()));
    TempConfig() { fs::remove_all(root); }
    ~TempConfig() { fs::remove_all(root); }
};

}  // namespace

TEST(Autostart, OnWritesAValidEntryThatStartsThisExecutableAndOffRemovesIt) {
    TempConfig config;
    const fs::path entry = config.root / "autostart" / "varnelo.desktop";

    Outcome on = runVarnelo(config.root, "--autostart on");
    ASSERT_EQ(on.status, 0) << on.out;
    ASSERT_TRUE(fs::exists(entry));
    std::string text = readFile(entry);
    // The newline right after the closing quote makes sure that no argument follows the path.
    EXPECT_NE(text.find("Exec=\"" + fs::canonical(VARNELO_EXECUTABLE).string() + "\"\n"),
              std::string::npos)
        << text;
    // Needs desktop-file-validate on the PATH; without it the shell returns a nonzero status and
    // the check fails.
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);

    // Turning it on twice keeps one entry; off removes it, and off again is fine.
    EXPECT_EQ(runVarnelo(config.root, "--autostart=on").status, 0);
    EXPECT_EQ(runVarnelo(config.root, "--autostart off").status, 0);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(runVarnelo(config.root, "--autostart off").status, 0);
}

TEST(Autostart, ABadValueIsAUsageErrorAndWritesNothing) {
    TempConfig config;
    // An unknown word, a missing value, and a right word in the wrong case: values are
    // case-sensitive.
    for (const char* args : {"--autostart yes", "--autostart", "--autostart=ON"}) {
        Outcome run = runVarnelo(config.root, args);
        EXPECT_EQ(run.status, 64) << args;
        EXPECT_NE(run.out.find("--autostart"), std::string::npos) << run.out;
    }
    EXPECT_FALSE(fs::exists(config.root / "autostart"));
}

TEST(Autostart, TheExecLineQuotesPathsWithSpacesQuotesAndPercentSigns) {
    std::string entry = varnelo::app::autostartEntry("/opt/my apps/va\"r%nelo");
    EXPECT_NE(entry.find("Exec=\"/opt/my apps/va\\\"r%%nelo\"\n"), std::string::npos) << entry;
    // TryExec is a plain string: the same path, unquoted.
    EXPECT_NE(entry.find("TryExec=/opt/my apps/va\"r%nelo\n"), std::string::npos) << entry;
}

// Once the program is gone (the package purged), the session skips an entry
// whose TryExec names no program; an entry an older version wrote without
// it is brought up to date at the next start, one the user changed is not.
TEST(Autostart, AnEntryWithoutTryExecIsRewrittenAtStartUnlessTheUserChangedIt) {
    TempConfig config;
    const fs::path entry = config.root / "autostart" / "varnelo.desktop";
    const std::string program = fs::canonical(VARNELO_EXECUTABLE).string();
    struct Case {
        const char* what;
        std::string exec;
        bool rewritten;
    };
    const Case cases[] = {
        {"written by an older version", "\"" + program + "\"", true},
        {"changed by the user", "\"" + program + "\" --bundle /tmp/mine.jsbundle", false},
        {"for another copy of the program", "\"/opt/elsewhere/varnelo\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(entry.parent_path());
        const std::string old = "[Desktop Entry]\nType=Application\nName=Varnelo\nExec=" + c.exec +
                                "\nX-GNOME-Autostart-enabled=true\n";
        std::ofstream(entry) << old;
        const char* saved = std::getenv("XDG_CONFIG_HOME");
        const std::string before = saved ? saved : "";
        setenv("XDG_CONFIG_HOME", config.root.c_str(), 1);
        EXPECT_EQ(varnelo::app::refreshAutostartEntry(program), c.rewritten);
        if (saved) {
            setenv("XDG_CONFIG_HOME", before.c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        const std::string now = readFile(entry);
        if (c.rewritten) {
            EXPECT_EQ(now, varnelo::app::autostartEntry(program));
        } else {
            EXPECT_EQ(now, old);
        }
    }
}

TEST(Autostart, OnlyAbsoluteBaseDirectoriesAreUsedNeverTheCurrentFolder) {
    TempConfig config;
    // The command runs from here, so a relative base folder used by mistake would leave something
    // in it.
    const fs::path cwd = config.root / "cwd";
    const fs::path home = config.root / "home";
    fs::create_directories(cwd);
    fs::create_directories(home);
    struct Case {
        std::string environment;  // for env(1), after every variable is cleared
        int status;
        fs::path entry;  // where the entry must be; empty: nowhere
    };
    // A relative or empty XDG_CONFIG_HOME is passed over in favour of .config under HOME. With no
    // absolute HOME either, the command fails with 1.
    const Case cases[] = {
        {"XDG_CONFIG_HOME=relative HOME='" + home.string() + "'", 0,
         home / ".config/autostart/varnelo.desktop"},
        {"XDG_CONFIG_HOME= HOME='" + home.string() + "'", 0,
         home / ".config/autostart/varnelo.desktop"},
        {"HOME=", 1, {}},
        {"HOME=relative-home", 1, {}},
        {"XDG_CONFIG_HOME=relative", 1, {}},
    };
    for (const Case& c : cases) {
        const std::string command = "cd '" + cwd.string() + "' && env -i " + c.environment +
                                    " '" VARNELO_EXECUTABLE "' --autostart on 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        int status = pclose(pipe);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << c.environment << "\n"
                                                                          << out;
        if (!c.entry.empty()) {
            EXPECT_TRUE(fs::exists(c.entry)) << c.environment;
        }
        EXPECT_TRUE(fs::is_empty(cwd)) << c.environment << ": something was written in the cwd";
        // Two cases expect the same file, so the entry of one must not be left to satisfy the
        // next.
        fs::remove_all(home / ".config");
    }
}

TEST(Autostart, OffLeavesAFolderWithTheEntrysNameAlone) {
    TempConfig config;
    const fs::path folder = config.root / "autostart" / "varnelo.desktop";
    fs::create_directories(folder);  // empty, as rmdir(2) would take it
    Outcome off = runVarnelo(config.root, "--autostart off");
    // Unlike switching off with no entry there, which succeeds, this is reported as a failure.
    EXPECT_EQ(off.status, 1) << off.out;
    EXPECT_NE(off.out.find("is a folder, not an autostart entry; left alone"), std::string::npos)
        << off.out;
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(Autostart, IsOnOnlyWhileAnEntryIsThereThatTheDesktopWillRun) {
    TempConfig config;
    // Reaches the functions called in this process, and stays set after the test ends.
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.root.c_str(), 1), 0);
    ASSERT_EQ(varnelo::app::autostartEntryPath(),
              (config.root / "autostart" / "varnelo.desktop").string());
    EXPECT_FALSE(varnelo::app::autostartEnabled()) << "no entry";

    ASSERT_EQ(varnelo::app::setAutostart(true, "/usr/bin/varnelo"), std::nullopt);
    EXPECT_TRUE(varnelo::app::autostartEnabled());

    // Starting from the text just accepted as enabled, the hidden case differs from it by a single
    // line.
    const std::string written = readFile(config.root / "autostart" / "varnelo.desktop");
    struct Case {
        const char* what;
        std::string text;
        bool enabled;
    } cases[] = {
        {"hidden by the user", written + "Hidden=true\n", false},
        {"switched off in the session's settings",
         "[Desktop Entry]\nType=Application\nExec=varnelo\nX-GNOME-Autostart-enabled=false\n",
         false},
        {"without the session's key", "[Desktop Entry]\nType=Application\nExec=varnelo\n", true},
        {"not a desktop entry", "Exec=varnelo\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        // Opening truncates the previous case's text, and the unnamed stream is closed at the
        // semicolon, before autostartEnabled reads the file.
        std::ofstream(config.root / "autostart" / "varnelo.desktop") << c.text;
        EXPECT_EQ(varnelo::app::autostartEnabled(), c.enabled) << c.what;
    }

    // The last case left an empty file, and switching off has to succeed on that too.
    ASSERT_EQ(varnelo::app::setAutostart(false, "/usr/bin/varnelo"), std::nullopt);
    EXPECT_FALSE(varnelo::app::autostartEnabled());
}
