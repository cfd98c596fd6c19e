// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/key_source.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/keys/keyboard_access.h"

using varnelo::platform::chooseKeySource;
using varnelo::platform::keyboardAccessNotice;
using varnelo::platform::KeySource;
using varnelo::platform::KeySourceProbes;
using varnelo::platform::keySources;

namespace {

// A session made up for one case: environment variables, and the sources
// whose own probe would answer yes. Unset variables are absent from `env`.
struct Session {
    explicit Session(std::map<std::string, std::string> variables,
                     std::set<std::string, std::less<>> answering = {})
        : env(std::move(variables)), available(std::move(answering)) {}

    std::map<std::string, std::string> env;
    std::set<std::string, std::less<>> available;

    std::map<std::string, int, std::less<>> probed;  // by source name
    std::vector<std::string> logged;

    KeySourceProbes probes() {
        KeySourceProbes p;
        p.env = [this](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        p.available = [this](const KeySource& source) {
            ++probed[std::string(source.name)];
            return available.contains(source.name);
        };
        p.log = [this](std::string_view line) { logged.emplace_back(line); };
        return p;
    }

    // The chosen source's name; "" for none.
    std::string choose() {
        const KeySource* chosen = chooseKeySource(probes());
        return chosen ? std::string(chosen->name) : "";
    }
};

struct ChoiceCase {
    const char* what;
    std::map<std::string, std::string> env;
    std::set<std::string, std::less<>> available;
    std::string chosen;
    bool logs = false;
};

// Named by what it shows, not by its bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.what;
}

class KeySourceChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(KeySourceChoice, FollowsTheRules) {
    const ChoiceCase& c = GetParam();
    Session session{c.env, c.available};
    EXPECT_EQ(session.choose(), c.chosen) << c.what;
    EXPECT_EQ(session.logged.size(), c.logs ? 1u : 0u) << c.what;
}

const std::string kX = ":0";
const std::string kWayland = "wayland-0";
const std::set<std::string, std::less<>> kEvdev{"evdev"};
const std::set<std::string, std::less<>> kX11{"x11"};
const std::set<std::string, std::less<>> kBoth{"evdev", "x11"};
const std::set<std::string, std::less<>> kNothing{};
const std::set<std::string, std::less<>> kService{"service"};
const std::set<std::string, std::less<>> kAll{"evdev", "service", "x11"};

INSTANTIATE_TEST_SUITE_P(
    Rules, KeySourceChoice,
    testing::Values(
        ChoiceCase{"a readable keyboard is enough, without any display", {}, kEvdev, "evdev"},
        ChoiceCase{"in an X11 session the X server's presses come first, keyboards readable or not",
                   {{"DISPLAY", kX}},
                   kBoth,
                   "x11"},
        ChoiceCase{"an X11 session whose display lacks XInput2 falls back to the keyboards",
                   {{"DISPLAY", kX}},
                   kEvdev,
                   "evdev"},
        ChoiceCase{"X11 with XInput2 when no keyboard is readable", {{"DISPLAY", kX}}, kX11, "x11"},
        ChoiceCase{"in an X11 session X11 comes before the key service too",
                   {{"DISPLAY", kX}},
                   kAll,
                   "x11"},
        ChoiceCase{"an X11 display without XInput2 falls back to the key service first",
                   {{"DISPLAY", kX}},
                   {"evdev", "service"},
                   "service"},
        ChoiceCase{"on Wayland the key service comes before the keyboard devices",
                   {{"DISPLAY", kX}, {"WAYLAND_DISPLAY", kWayland}},
                   kAll,
                   "service"},
        ChoiceCase{"without any display the key service serves alone", {}, kService, "service"},
        ChoiceCase{"a key service that does not serve this user leaves the keyboards",
                   {{"WAYLAND_DISPLAY", kWayland}},
                   kEvdev,
                   "evdev"},
        ChoiceCase{"an X display without XInput2 does not count", {{"DISPLAY", kX}}, kNothing, ""},
        ChoiceCase{"no keyboard and no display: nothing", {}, kX11, ""},
        ChoiceCase{"an empty DISPLAY is no display", {{"DISPLAY", ""}}, kX11, ""},
        ChoiceCase{"on Wayland, Xwayland does not count as global",
                   {{"DISPLAY", kX}, {"WAYLAND_DISPLAY", kWayland}},
                   kX11,
                   ""},
        ChoiceCase{"on Wayland, a readable keyboard still works",
                   {{"DISPLAY", kX}, {"WAYLAND_DISPLAY", kWayland}},
                   kBoth,
                   "evdev"},
        ChoiceCase{"an empty WAYLAND_DISPLAY is no Wayland session",
                   {{"DISPLAY", kX}, {"WAYLAND_DISPLAY", ""}},
                   kX11,
                   "x11"},
        ChoiceCase{"forcing evdev ignores a working X display",
                   {{"VARNELO_KEY_SOURCE", "evdev"}, {"DISPLAY", kX}},
                   kBoth,
                   "evdev"},
        ChoiceCase{"forcing evdev without a readable keyboard gives nothing",
                   {{"VARNELO_KEY_SOURCE", "evdev"}, {"DISPLAY", kX}},
                   kX11,
                   ""},
        ChoiceCase{"forcing x11 wins over a readable keyboard",
                   {{"VARNELO_KEY_SOURCE", "x11"}, {"DISPLAY", kX}},
                   kBoth,
                   "x11"},
        ChoiceCase{"forcing x11 works on Wayland too",
                   {{"VARNELO_KEY_SOURCE", "x11"}, {"DISPLAY", kX}, {"WAYLAND_DISPLAY", kWayland}},
                   kX11,
                   "x11"},
        ChoiceCase{"forcing x11 without a display gives nothing",
                   {{"VARNELO_KEY_SOURCE", "x11"}},
                   kBoth,
                   ""},
        ChoiceCase{"forcing x11 on a display without XInput2 gives nothing",
                   {{"VARNELO_KEY_SOURCE", "x11"}, {"DISPLAY", kX}},
                   kEvdev,
                   ""},
        ChoiceCase{"an empty VARNELO_KEY_SOURCE means automatic, silently",
                   {{"VARNELO_KEY_SOURCE", ""}, {"DISPLAY", kX}},
                   kX11,
                   "x11"},
        ChoiceCase{"an unknown value is logged and the automatic rules apply",
                   {{"VARNELO_KEY_SOURCE", "wayland"}, {"DISPLAY", kX}},
                   kX11,
                   "x11",
                   true},
        ChoiceCase{"values are exact: EVDEV is unknown",
                   {{"VARNELO_KEY_SOURCE", "EVDEV"}},
                   kEvdev,
                   "evdev",
                   true}),
    [](const testing::TestParamInfo<ChoiceCase>& param) {
        return "Case" + std::to_string(param.index);
    });

TEST(KeySourceChoice, EverySourceInTheListCanBeForcedByItsName) {
    // A session every source suits when forced, in which every probe says
    // yes: forcing a name gives exactly that source, and forcing it where
    // its probe says no gives nothing at all.
    std::map<std::string, std::string> env{{"DISPLAY", kX}, {"WAYLAND_DISPLAY", kWayland}};
    std::set<std::string, std::less<>> all;
    for (const KeySource& source : keySources()) all.emplace(source.name);
    for (const KeySource& source : keySources()) {
        env["VARNELO_KEY_SOURCE"] = std::string(source.name);
        Session everything{env, all};
        EXPECT_EQ(everything.choose(), source.name);
        EXPECT_TRUE(everything.logged.empty()) << source.name;

        std::set<std::string, std::less<>> others = all;
        others.erase(std::string(source.name));
        Session withoutIt{env, others};
        EXPECT_EQ(withoutIt.choose(), "") << source.name << " forced but unavailable";
    }
}

TEST(KeySourceChoice, TheUnknownValueAndTheKnownNamesAreInTheLogLine) {
    Session session{{{"VARNELO_KEY_SOURCE", "libinput"}}};
    session.choose();
    ASSERT_EQ(session.logged.size(), 1u);
    EXPECT_NE(session.logged[0].find("VARNELO_KEY_SOURCE=libinput"), std::string::npos);
    for (const KeySource& source : keySources()) {
        EXPECT_NE(session.logged[0].find(source.name), std::string::npos) << session.logged[0];
    }
}

TEST(KeySourceChoice, AsksASourceOnlyWhenTheRulesNeedIt) {
    Session x11{{{"DISPLAY", kX}}, kBoth};
    x11.choose();
    EXPECT_EQ(x11.probed["evdev"], 0) << "a working X display settles it";

    Session wayland{{{"DISPLAY", kX}, {"WAYLAND_DISPLAY", kWayland}}, kX11};
    wayland.choose();
    EXPECT_EQ(wayland.probed["x11"], 0) << "Wayland rules X11 out";

    Session forced{{{"VARNELO_KEY_SOURCE", "x11"}, {"DISPLAY", kX}}, kBoth};
    forced.choose();
    EXPECT_EQ(forced.probed["evdev"], 0) << "forcing x11 never opens the keyboards";
    EXPECT_EQ(forced.probed["service"], 0) << "nor asks the key service";

    Session x11First{{{"DISPLAY", kX}}, kAll};
    x11First.choose();
    EXPECT_EQ(x11First.probed["service"], 0) << "a working X display needs no key service";

    Session served{{{"WAYLAND_DISPLAY", kWayland}}, kAll};
    served.choose();
    EXPECT_EQ(served.probed["evdev"], 0) << "with the key service serving, no keyboard is opened";
}

// The guidance: what the notification and the log line say.
struct NoticeCase {
    const char* what;
    std::map<std::string, std::string> env;
    std::set<std::string, std::less<>> available;
    std::vector<std::string> says;
    std::vector<std::string> doesNotSay = {};
};

// Named by what it shows, not by its bytes.
void PrintTo(const NoticeCase& c, std::ostream* os) {
    *os << c.what;
}

class KeyboardAccessGuidance : public testing::TestWithParam<NoticeCase> {};

TEST_P(KeyboardAccessGuidance, ExplainsWhatToDo) {
    const NoticeCase& c = GetParam();
    Session session{c.env, c.available};
    KeySourceProbes probes = session.probes();
    auto notice = keyboardAccessNotice(chooseKeySource(probes), probes);
    EXPECT_FALSE(notice.summary.empty());
    for (const auto& words : c.says) {
        EXPECT_NE(notice.body.find(words), std::string::npos)
            << c.what << ": \"" << words << "\" missing from: " << notice.body;
    }
    for (const auto& words : c.doesNotSay) {
        EXPECT_EQ(notice.body.find(words), std::string::npos)
            << c.what << ": \"" << words << "\" in: " << notice.body;
    }
}

const std::string kJoin = "sudo usermod -aG input $USER";
const std::string kRelogin = "log out and log in again";
const std::string kNothingMore = "Nothing more is needed";
const std::string kEnableService = "sudo systemctl enable --now varnelo-keys.socket";
const std::string kExposure = "lets every program you run read every key you type";

INSTANTIATE_TEST_SUITE_P(
    Sessions, KeyboardAccessGuidance,
    testing::Values(NoticeCase{"Wayland without access: join the input group",
                               {{"WAYLAND_DISPLAY", kWayland}, {"DISPLAY", kX}},
                               kX11,
                               {"Wayland", "read the keyboard devices", kJoin, kRelogin}},
                    NoticeCase{
                        "no X display: join the input group", {}, kNothing, {kJoin, kRelogin}},
                    NoticeCase{"an unusable X display: join the input group",
                               {{"DISPLAY", kX}},
                               kNothing,
                               {"XInput2", kJoin, kRelogin}},
                    NoticeCase{"forced x11 that cannot work says so, and how else",
                               {{"VARNELO_KEY_SOURCE", "x11"}},
                               kNothing,
                               {"VARNELO_KEY_SOURCE=x11", "Unset it", kJoin}},
                    NoticeCase{"forced evdev without a keyboard says so",
                               {{"VARNELO_KEY_SOURCE", "evdev"}, {"DISPLAY", kX}},
                               kNothing,
                               {"VARNELO_KEY_SOURCE=evdev", kJoin}},
                    NoticeCase{"an X11 session needs nothing",
                               {{"DISPLAY", kX}},
                               kX11,
                               {"X11 session", kNothingMore},
                               {kJoin}},
                    NoticeCase{"readable keyboards need nothing",
                               {{"WAYLAND_DISPLAY", kWayland}},
                               kEvdev,
                               {"reads the keyboard devices", kNothingMore},
                               {kJoin}}),
    [](const testing::TestParamInfo<NoticeCase>& param) {
        return "Case" + std::to_string(param.index);
    });

TEST(KeyboardAccessGuidance, LeadsWithTheKeyServiceBeforeTheInputGroup) {
    Session wayland{{{"WAYLAND_DISPLAY", kWayland}}};
    KeySourceProbes probes = wayland.probes();
    std::string body = keyboardAccessNotice(nullptr, probes).body;
    std::size_t service = body.find(kEnableService);
    std::size_t group = body.find(kJoin);
    ASSERT_NE(service, std::string::npos) << body;
    ASSERT_NE(group, std::string::npos) << body;
    EXPECT_LT(service, group) << body;
}

TEST(KeyboardAccessGuidance, SaysWhatEachSourceInTheListHearsWhenItIsInUse) {
    Session session{{}};
    for (const KeySource& source : keySources()) {
        auto notice = keyboardAccessNotice(&source, session.probes());
        EXPECT_EQ(notice.summary, "Varnelo has keyboard access");
        EXPECT_NE(notice.body.find(source.heard), std::string::npos) << source.name;
    }
}

}  // namespace
