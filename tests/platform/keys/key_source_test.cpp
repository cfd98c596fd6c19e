/*
 * Checks how a key source is picked from environment variables and two probes, and what guidance
 * goes with the outcome. A Session holds the made-up inputs, and its probes() hands the code under
 * test closures that read those inputs and write counters and log lines back into the same
 * Session. Two tables of cases run through chooseKeySource and keyboardAccessNotice, while two
 * plain tests look at the wording of the log line and at which probe was left alone.
 */
#include "platform/keys/key_source.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/keys/keyboard_access.h"

using varnelo::platform::chooseKeySource;
using varnelo::platform::keyboardAccessNotice;
using varnelo::platform::KeySource;
using varnelo::platform::KeySourceProbes;

namespace {

// Short names keep the tables below readable. None is typed as the optional that ChoiceCase and
// NoticeCase hold, so it can stand in the same column as the two sources.
constexpr auto Evdev = KeySource::Evdev;
constexpr auto X11 = KeySource::X11;
constexpr std::optional<KeySource> None = std::nullopt;

// A session made up for one case: environment variables and what the two
// probes would find. Unset variables are absent from `env`.
struct Session {
    // Given variables alone, as in the guidance test, both probes answer false.
    explicit Session(std::map<std::string, std::string> variables, bool readable = false,
                     bool hasXi2 = false)
        : env(std::move(variables)), evdevReadable(readable), xi2(hasXi2) {}

    // The env closure returns pointers into these strings, so the map must stay unchanged while a
    // caller may still hold a value.
    std::map<std::string, std::string> env;
    bool evdevReadable = false;
    bool xi2 = false;

    // Counted per call, so a test can tell a probe that answered no from one that was never asked.
    int evdevProbes = 0;
    int x11Probes = 0;
    std::vector<std::string> logged;

    // The closures capture this, so the Session has to outlive the returned probes and stay where
    // it is while they are in use. The tests keep it as a local and read the counters and log
    // lines from it afterwards.
    KeySourceProbes probes() {
        KeySourceProbes p;
        p.env = [this](const char* name) -> const char* {
            // An unset variable gives nullptr and one set to nothing gives an empty string, as
            // getenv does, so the table can hold cases for both.
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        p.evdevKeyboardReadable = [this] {
            ++evdevProbes;
            return evdevReadable;
        };
        p.x11HasXInput2 = [this] {
            ++x11Probes;
            return xi2;
        };
        // The line arrives as a view that need not outlive the call, so an owned copy is stored.
        p.log = [this](std::string_view line) { logged.emplace_back(line); };
        return p;
    }
};

// One row: the session going in, then the expected source and whether a log line is expected. logs
// is last and has a default, so rows that expect silence can leave it out.
struct ChoiceCase {
    const char* what;
    std::map<std::string, std::string> env;
    bool evdevReadable;
    bool xi2;
    std::optional<KeySource> chosen;
    bool logs = false;
};

// Named by what it shows, not by its bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.what;
}

class KeySourceChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(KeySourceChoice, FollowsTheRules) {
    const ChoiceCase& c = GetParam();
    Session session{c.env, c.evdevReadable, c.xi2};
    EXPECT_EQ(chooseKeySource(session.probes()), c.chosen) << c.what;
    // Compares the exact number of lines, so a missing warning and a surplus one both fail.
    EXPECT_EQ(session.logged.size(), c.logs ? 1u : 0u) << c.what;
}

const std::string kX = ":0";
const std::string kWayland = "wayland-0";

// Without a forced value, a readable keyboard gives Evdev; otherwise X11 needs a non-empty
// DISPLAY, no non-empty WAYLAND_DISPLAY, and XInput2. Forcing evdev or x11 allows no fallback: x11
// without DISPLAY gives None although the keyboard is readable. An unknown value falls back to the
// automatic rules, so EVDEV with a readable keyboard still gives Evdev, plus one log line.
INSTANTIATE_TEST_SUITE_P(
    Rules, KeySourceChoice,
    testing::Values(
        ChoiceCase{"a readable keyboard is enough, without any display", {}, true, false, Evdev},
        ChoiceCase{
            "evdev is preferred over a working X display", {{"DISPLAY", kX}}, true, true, Evdev},
        ChoiceCase{
            "X11 with XInput2 when no keyboard is readable", {{"DISPLAY", kX}}, false, true, X11},
        ChoiceCase{
            "an X display without XInput2 does not count", {{"DISPLAY", kX}}, false, false, None},
        ChoiceCase{"no keyboard and no display: nothing", {}, false, true, None},
        ChoiceCase{"an empty DISPLAY is no display", {{"DISPLAY", ""}}, false, true, None},
        ChoiceCase{"on Wayland, Xwayland does not count as global",
                   {{"DISPLAY", kX}, {"WAYLAND_DISPLAY", kWayland}},
                   false,
                   true,
                   None},
        ChoiceCase{"on Wayland, a readable keyboard still works",
                   {{"DISPLAY", kX}, {"WAYLAND_DISPLAY", kWayland}},
                   true,
                   true,
                   Evdev},
        ChoiceCase{"an empty WAYLAND_DISPLAY is no Wayland session",
                   {{"DISPLAY", kX}, {"WAYLAND_DISPLAY", ""}},
                   false,
                   true,
                   X11},
        ChoiceCase{"forcing evdev ignores a working X display",
                   {{"VARNELO_KEY_SOURCE", "evdev"}, {"DISPLAY", kX}},
                   true,
                   true,
                   Evdev},
        ChoiceCase{"forcing evdev without a readable keyboard gives nothing",
                   {{"VARNELO_KEY_SOURCE", "evdev"}, {"DISPLAY", kX}},
                   false,
                   true,
                   None},
        ChoiceCase{"forcing x11 wins over a readable keyboard",
                   {{"VARNELO_KEY_SOURCE", "x11"}, {"DISPLAY", kX}},
                   true,
                   true,
                   X11},
        ChoiceCase{"forcing x11 works on Wayland too",
                   {{"VARNELO_KEY_SOURCE", "x11"}, {"DISPLAY", kX}, {"WAYLAND_DISPLAY", kWayland}},
                   false,
                   true,
                   X11},
        ChoiceCase{"forcing x11 without a display gives nothing",
                   {{"VARNELO_KEY_SOURCE", "x11"}},
                   true,
                   true,
                   None},
        ChoiceCase{"forcing x11 on a display without XInput2 gives nothing",
                   {{"VARNELO_KEY_SOURCE", "x11"}, {"DISPLAY", kX}},
                   true,
                   false,
                   None},
        ChoiceCase{"an empty VARNELO_KEY_SOURCE means automatic, silently",
                   {{"VARNELO_KEY_SOURCE", ""}, {"DISPLAY", kX}},
                   false,
                   true,
                   X11},
        ChoiceCase{"an unknown value is logged and the automatic rules apply",
                   {{"VARNELO_KEY_SOURCE", "wayland"}, {"DISPLAY", kX}},
                   false,
                   true,
                   X11,
                   true},
        ChoiceCase{"values are exact: EVDEV is unknown",
                   {{"VARNELO_KEY_SOURCE", "EVDEV"}},
                   true,
                   false,
                   Evdev,
                   true}),
    [](const testing::TestParamInfo<ChoiceCase>& param) {
        // GoogleTest names may not contain spaces or punctuation, so the sentence in what cannot
        // serve. The index gives Case0, Case1 and so on, which shift when a row is inserted above.
        return "Case" + std::to_string(param.index);
    });

// The table's cases are registered as Rules/KeySourceChoice, so this plain TEST can use the same
// name without clashing with their fixture.
TEST(KeySourceChoice, TheUnknownValueIsNamedInTheLogLine) {
    Session session{{{"VARNELO_KEY_SOURCE", "libinput"}}, false, false};
    chooseKeySource(session.probes());
    // Has to stop the test on a mismatch, because the next line reads element 0.
    ASSERT_EQ(session.logged.size(), 1u);
    EXPECT_NE(session.logged[0].find("VARNELO_KEY_SOURCE=libinput"), std::string::npos);
}

// Looks at the counters instead of the returned source, since a choice can be right and still have
// asked a probe it did not need. In each session the probe that must be skipped would have
// answered yes.
TEST(KeySourceChoice, ContactsTheXServerOnlyWhenTheRulesNeedIt) {
    Session readable{{{"DISPLAY", kX}}, true, true};
    chooseKeySource(readable.probes());
    EXPECT_EQ(readable.x11Probes, 0) << "a readable keyboard settles it";

    // No keyboard is readable and DISPLAY is set, so the Wayland rule alone can keep the X probe
    // from being asked.
    Session wayland{{{"DISPLAY", kX}, {"WAYLAND_DISPLAY", kWayland}}, false, true};
    chooseKeySource(wayland.probes());
    EXPECT_EQ(wayland.x11Probes, 0) << "Wayland rules X11 out";

    Session forced{{{"VARNELO_KEY_SOURCE", "x11"}, {"DISPLAY", kX}}, true, true};
    chooseKeySource(forced.probes());
    EXPECT_EQ(forced.evdevProbes, 0) << "forcing x11 never opens the keyboards";
}

// The guidance: what the notification and the log line say.
struct NoticeCase {
    const char* what;
    std::map<std::string, std::string> env;
    // Given by the row, not worked out by chooseKeySource, so the notice is tested apart from the
    // choice.
    std::optional<KeySource> source;
    // Fragments that must each occur somewhere in the body; their order and the words between them
    // are free.
    std::vector<std::string> says;
};

// Named by what it shows, not by its bytes.
void PrintTo(const NoticeCase& c, std::ostream* os) {
    *os << c.what;
}

class KeyboardAccessGuidance : public testing::TestWithParam<NoticeCase> {};

// Both probes answer false here even in rows whose source is X11 or Evdev, so the rows differ in
// environment and source alone.
TEST_P(KeyboardAccessGuidance, ExplainsWhatToDo) {
    const NoticeCase& c = GetParam();
    Session session{c.env};
    auto notice = keyboardAccessNotice(c.source, session.probes());
    EXPECT_FALSE(notice.summary.empty());
    for (const auto& words : c.says) {
        EXPECT_NE(notice.body.find(words), std::string::npos)
            << c.what << ": \"" << words << "\" missing from: " << notice.body;
    }
}

// Matched literally: $USER is part of the text and is left for the reader's shell to expand. The
// advice to log in again belongs with it, because a new group membership applies to sessions begun
// afterwards.
const std::string kJoin = "sudo usermod -aG input $USER";
const std::string kRelogin = "log out and log in again";

// Where no source was found, the body must give the join command, and a row with a particular
// cause also looks for its words, such as XInput2 when DISPLAY is set but unusable. Where a source
// was found, the body must say that nothing more is needed.
INSTANTIATE_TEST_SUITE_P(
    Sessions, KeyboardAccessGuidance,
    testing::Values(NoticeCase{"Wayland without access: join the input group",
                               {{"WAYLAND_DISPLAY", kWayland}, {"DISPLAY", kX}},
                               None,
                               {"Wayland", kJoin, kRelogin}},
                    NoticeCase{"no X display: join the input group", {}, None, {kJoin, kRelogin}},
                    NoticeCase{"an unusable X display: join the input group",
                               {{"DISPLAY", kX}},
                               None,
                               {"XInput2", kJoin, kRelogin}},
                    NoticeCase{"forced x11 that cannot work says so",
                               {{"VARNELO_KEY_SOURCE", "x11"}},
                               None,
                               {"VARNELO_KEY_SOURCE=x11", kJoin}},
                    NoticeCase{"forced evdev without a keyboard says so",
                               {{"VARNELO_KEY_SOURCE", "evdev"}, {"DISPLAY", kX}},
                               None,
                               {"VARNELO_KEY_SOURCE=evdev", kJoin}},
                    NoticeCase{"an X11 session needs nothing",
                               {{"DISPLAY", kX}},
                               X11,
                               {"X11 session", "Nothing more is needed"}},
                    NoticeCase{"readable keyboards need nothing",
                               {{"WAYLAND_DISPLAY", kWayland}},
                               Evdev,
                               {"Nothing more is needed"}}),
    [](const testing::TestParamInfo<NoticeCase>& param) {
        return "Case" + std::to_string(param.index);
    });

}  // namespace
