// SPDX-License-Identifier: GPL-3.0-or-later
// Real bundles in the real host: each case runs the application shell (with
// the test modules and components of test_parts.cpp) on a test bundle and
// reads what the bundle and the host wrote to the log.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// One line of the application's output and the moment the test received it, which may be slightly
// after it was written.
struct Line {
    std::string text;
    Clock::time_point at;
};

// Everything a test knows of one finished run. The lines stay in order of arrival, and the results
// are taken from them once the process has ended.
struct AppRun {
    int status = -1;  // exit status, or 128 + signal
    std::vector<Line> lines;
    // Taken after the child run has returned, so a difference from a line's time includes the
    // whole shutdown.
    Clock::time_point ended;
    // A name reported more than once keeps its last value; the earlier ones can still be found in
    // the lines.
    std::map<std::string, std::string> results;  // RESULT name -> JSON

    bool has(const std::string& fragment) const {
        for (const auto& l : lines) {
            if (l.text.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    // Gives the first line that contains the fragment, or null. The pointer goes into the vector,
    // so it holds only while the run exists and its lines are not changed.
    const Line* find(const std::string& fragment) const {
        for (const auto& l : lines) {
            if (l.text.find(fragment) != std::string::npos) return &l;
        }
        return nullptr;
    }
    // Counts lines, not occurrences: a line that holds the fragment twice adds 1.
    int count(const std::string& fragment) const {
        int n = 0;
        for (const auto& l : lines) n += l.text.find(fragment) != std::string::npos;
        return n;
    }
    // The whole log as one text, put into failure messages so that a failed run can be understood
    // without repeating it.
    std::string all() const {
        std::string out;
        for (const auto& l : lines) out += l.text + "\n";
        return out;
    }
};

// Runs the test application with `args`; stdout and stderr are read as one
// stream of lines, each stamped when it arrived.
AppRun runApp(const std::vector<std::string>& args,
              const std::vector<std::string>& environment = {}) {
    AppRun run;
    std::vector<std::string> argv{HOST_TEST_APP};
    argv.insert(argv.end(), args.begin(), args.end());
    // The callback gets each complete line as it comes in, which is what makes the time stamps
    // usable. The limit for a whole run is 30 seconds.
    const varnelo::test::ChildRun child = varnelo::test::runChild(
        argv, environment, {}, std::chrono::seconds(30), [&](const std::string& line) {
            run.lines.push_back({line, Clock::now()});
        });
    run.ended = Clock::now();
    // Text after the last line break never reaches the callback, so it is added here with the end
    // time; a crash can leave such a partial line.
    if (!child.unterminated.empty()) run.lines.push_back({child.unterminated, run.ended});
    run.status = child.status;
    for (const auto& l : run.lines) {
        // The mark may stand anywhere in the line, since the log puts its own prefix before what
        // the script wrote. After its 7 characters come the name, a space and the JSON: "RESULT
        // intervalTicks 3" gives the key intervalTicks with the value 3.
        auto at = l.text.find("RESULT ");
        if (at == std::string::npos) continue;
        std::string rest = l.text.substr(at + 7);
        auto space = rest.find(' ');
        // A result without a space after its name is stored with an empty value, so it still
        // counts as present.
        run.results[rest.substr(0, space)] =
            space == std::string::npos ? "" : rest.substr(space + 1);
    }
    return run;
}

// Takes the bundle's bare name and adds the test folder and the extension.
AppRun runBundle(const std::string& name, const std::vector<std::string>& environment = {}) {
    return runApp({"--bundle", std::string(HOST_TEST_BUNDLES) + "/" + name + ".jsbundle"},
                  environment);
}

// JavaScriptCore's own stress options: the collector runs without pause
// beside the script, and a freed cell is poisoned at once, so a script
// value that the host keeps where the collector does not look is freed and
// its use fails on the spot rather than once in a while on a busy machine.
const std::vector<std::string> kCollectorStress{"JSC_collectContinuously=true",
                                                "JSC_useZombieMode=true"};

TEST(ScriptHost, CommandsOfOneModuleRunInCallOrderOnTheirOwnQueue) {
    AppRun run = runBundle("commands");
    ASSERT_EQ(run.status, 0) << run.all();
    // Looked at before the other results, so that a failure the bundle reported itself is shown
    // with its own text and not as a row of missing values.
    ASSERT_FALSE(run.results.count("failure")) << run.results["failure"];
    const std::string& report = run.results["report"];
    // Builds the text "[0,1,...,50]", all 51 numbers with no spaces, as JSON writes them. A single
    // pair out of order makes the search fail.
    std::string order = "[";
    for (int i = 0; i <= 50; ++i) order += std::to_string(i) + (i < 50 ? "," : "]");
    EXPECT_NE(report.find("\"order\":" + order), std::string::npos) << report;
    EXPECT_NE(report.find("\"offQueue\":false"), std::string::npos) << report;
    EXPECT_NE(report.find("\"onMain\":false"), std::string::npos) << report;
    EXPECT_NE(report.find("\"onScript\":false"), std::string::npos) << report;
    // A thread name on Linux holds 15 characters, so "cmd.TestRecorder", which has 16, loses its
    // last letter.
    EXPECT_NE(report.find("\"queueName\":\"cmd.TestRecorde\""), std::string::npos) << report;
    EXPECT_EQ(run.results["returnsAtOnce"], "true");
}

TEST(ScriptHost, ModulesAskingForMainThreadSetUpAreMadeThereOthersWhenTheScriptFirstUsesThem) {
    AppRun run = runBundle("commands");
    ASSERT_EQ(run.status, 0) << run.all();
    // This module is both made and set up on the main thread, while the recorder below is set up
    // on the script's thread.
    EXPECT_EQ(run.results["mainThreadSetUp"], "{\"constructedOnMain\":true,\"setUpOnMain\":true}");
    EXPECT_EQ(run.results["recorderSetUp"], "{\"setUpOnScript\":true}");
}

TEST(ScriptHost, WrongArgumentsThrowTypeErrorsAndQueueNothing) {
    AppRun run = runBundle("commands");
    ASSERT_EQ(run.status, 0) << run.all();
    // The list is compared whole, so order, count and wording all matter. The number
    // 9223372036854776000 is 2^63 as JavaScript prints it, one more than the greatest 64-bit
    // integer, and therefore refused.
    EXPECT_EQ(
        run.results["typeErrors"],
        "[\"TypeError: TestRecorder.typed: expected 5 arguments, got 4\","
        "\"TypeError: TestRecorder.typed: expected 5 arguments, got 6\","
        "\"TypeError: TestRecorder.typed: argument 1 must be a boolean, got number 1\","
        "\"TypeError: TestRecorder.typed: argument 2 must be an integer (a finite whole number "
        "that fits 64 bits), got number 1.5\","
        "\"TypeError: TestRecorder.typed: argument 2 must be an integer (a finite whole number "
        "that fits 64 bits), got number 9223372036854776000\","
        "\"TypeError: TestRecorder.typed: argument 2 must be an integer (a finite whole number "
        "that fits 64 bits), got number NaN\","
        "\"TypeError: TestRecorder.typed: argument 2 must be an integer (a finite whole number "
        "that fits 64 bits), got number Infinity\","
        "\"TypeError: TestRecorder.typed: argument 2 must be an integer (a finite whole number "
        "that fits 64 bits), got string \\\"1\\\"\","
        "\"TypeError: TestRecorder.typed: argument 3 must be a number, got string \\\"1.5\\\"\","
        "\"TypeError: TestRecorder.typed: argument 4 must be a string, got number 5\","
        "\"TypeError: TestRecorder.settleTwice: expected 0 arguments, got 1\","
        "\"TypeError: TestRecorder.record: expected 1 argument, got 0\"]");
    // Only the two well-formed calls reached the module, with their values.
    const std::string& report = run.results["report"];
    // The negative counterpart is accepted: -9223372036854776000 is how JavaScript prints -2^63,
    // the least 64-bit integer. The empty string and null also pass as argument values.
    EXPECT_NE(
        report.find("\"typedCalls\":[[false,-9007199254740992,2.5,\"ok\",{\"a\":[1,\"b\",null,"
                    "true],\"nested\":{\"x\":0.25}}],[true,-9223372036854776000,-0.5,\"\",null]]"),
        std::string::npos)
        << report;
}

TEST(ScriptHost, OversizedValuesAreTypeErrorsAndLoggedOnlyInPart) {
    AppRun run = runBundle("oversized");
    ASSERT_EQ(run.status, 0) << run.all();
    // The limit is on the whole value, not on one array: 200000 elements would fit into 262144 by
    // themselves but not on top of what the value already holds. 4294967295 is the greatest length
    // a JavaScript array can have.
    EXPECT_EQ(run.results["errors"],
              "[\"TypeError: applyBatch: an array of 4294967295 elements takes the value "
              "past the 262144 elements it may hold\","
              "\"TypeError: applyBatch: an array of 200000 elements takes the value past the "
              "262144 elements it may hold\","
              "\"TypeError: TestRecorder.typed: argument 5 is too large: an array of 4294967295 "
              "elements takes the value past the 262144 elements it may hold\"]");
    // The bundle reports a length here. If the result is missing, the empty text makes stoul
    // throw, and the test fails as well.
    EXPECT_LT(std::stoul(run.results["hugeStringError"]), 400u);
    const Line* skipped = run.find("[host] warning: a bad view operation is skipped: [99,\"xxx");
    // The failure output is cut at 2000 characters, since the oversized values could otherwise
    // flood it.
    ASSERT_NE(skipped, nullptr) << run.all().substr(0, 2000);
    EXPECT_LT(skipped->text.size(), 400u);
    // A later call still arrives, so the refused values did no harm to the module or its queue.
    EXPECT_NE(run.results["report"].find("\"still here\""), std::string::npos)
        << run.results["report"];
}

TEST(ScriptHost, APromiseSettlesOnceAndRejectsWithCodeAndUserInfo) {
    AppRun run = runBundle("commands");
    ASSERT_EQ(run.status, 0) << run.all();
    // The first settlement wins; the later attempts change nothing for the script and leave only
    // the warnings counted below.
    EXPECT_EQ(run.results["settleTwice"], "\"first\"");
    EXPECT_EQ(run.count("was already settled"), 4) << run.all();  // 2 + 1 + 1
    EXPECT_EQ(run.results["echo"], "{\"empty\":{},\"list\":[1,2.5,\"three\",false,null]}");
    // The last "rejection" line is the one without a native error object.
    EXPECT_EQ(run.results["rejection"],
              "{\"isError\":true,\"message\":\"it failed\",\"code\":\"E_TEST\",\"userInfo\":null}");
    // The rejection with an error object came earlier under the same name, so the results no
    // longer hold it and the log itself is searched.
    EXPECT_TRUE(
        run.has("RESULT rejection {\"isError\":true,\"message\":\"it failed\",\"code\":\"E_TEST\","
                "\"userInfo\":{\"description\":\"the disk is on fire\",\"domain\":\"test\"}}"))
        << run.all();
}

TEST(ScriptHost, ListenerNoticesComeAtTheFirstAndTheLastListener) {
    AppRun run = runBundle("events");
    ASSERT_EQ(run.status, 0) << run.all();
    ASSERT_FALSE(run.results.count("failure")) << run.results["failure"];
    EXPECT_EQ(run.results["before"], "{\"count\":0,\"notices\":[]}");
    EXPECT_EQ(run.results["afterAdd"], "{\"count\":2,\"notices\":[\"start\"]}");
    EXPECT_EQ(run.results["afterOneRemoved"], "{\"count\":1,\"notices\":[\"start\"]}");
    EXPECT_EQ(run.results["afterAllRemoved"], "{\"count\":0,\"notices\":[\"start\",\"stop\"]}");
    // One removal too many leaves the count at 0 but still gives a second stop, so a module has to
    // bear a stop without a start before it.
    EXPECT_EQ(run.results["afterExtraRemoval"],
              "{\"count\":0,\"notices\":[\"start\",\"stop\",\"stop\"]}");
    EXPECT_EQ(run.results["listeningAtExit"],
              "{\"count\":1,\"notices\":[\"start\",\"stop\",\"stop\",\"start\"]}");
    // At teardown, with a listener left, the module hears that it stops.
    const Line* exiting = run.find("RESULT exiting");
    ASSERT_NE(exiting, nullptr);
    // Checks the very last line of the log: the notice comes after everything the script wrote,
    // and nothing is logged behind it.
    EXPECT_EQ(run.lines.back().text, "[TestEmitter] notice: stop") << run.all();
}

TEST(ScriptHost, EventsAreDroppedWithoutListenersAndDeliveredInOrderWithThem) {
    AppRun run = runBundle("events");
    ASSERT_EQ(run.status, 0) << run.all();
    // The line is written once for each dropped event, and the events are not kept for a listener
    // that is added later.
    EXPECT_EQ(run.count("[host] warning: TestEmitter sent \"onTick\" with no listeners; dropped"),
              3)
        << run.all();
    // An undeclared name is refused with its own message, apart from the case of a declared event
    // that nobody listens to.
    EXPECT_TRUE(run.has("TestEmitter: event \"onNope\" is not among its declared events; refused"));
    EXPECT_EQ(
        run.results["first"],
        "[{\"even\":true,\"i\":0,\"label\":\"tick\"},{\"even\":false,\"i\":1,\"label\":\"tick\"},"
        "{\"even\":true,\"i\":2,\"label\":\"tick\"},{\"even\":false,\"i\":3,\"label\":\"tick\"},"
        "{\"even\":true,\"i\":4,\"label\":\"tick\"}]");
    // The second listener sees the same five events in the same order as the first.
    EXPECT_EQ(run.results["second"], "[0,1,2,3,4]");
}

// Traced for the reorder from [A,B,C,D] to [D,A,X,C]: taking out B and D leaves [A,C], D at 0
// gives [D,A,C], and X at 2 gives [D,A,X,C]. The indices are places in the finished list, so they
// must be applied in ascending order; X first would end as [D,A,C,X]. A and C keep their relative
// order and are not moved. B is destroyed after the parent has had its notice.
TEST(ScriptHost, ABatchReachesComponentsAsRemovalsThenAscendingInsertionsThenOneNotice) {
    AppRun run = runBundle("components");
    ASSERT_EQ(run.status, 0) << run.all();
    ASSERT_FALSE(run.results.count("failure")) << run.results["failure"];
    // Mount: properties of every box, then the children of each parent.
    EXPECT_EQ(run.results["mount"],
              "[\"props root label=root flag=false size=0 mode=-1 onPoke=no changed=label,\","
              "\"props A label=A flag=false size=3 mode=2 onPoke=no changed=label,mode,size,\","
              "\"props B label=B flag=false size=0 mode=-1 onPoke=no changed=label,\","
              "\"props C label=C flag=true size=0 mode=-1 onPoke=no changed=flag,label,\","
              "\"props D label=D flag=false size=0 mode=-1 onPoke=no changed=label,\","
              "\"props D1 label=D1 flag=false size=0 mode=-1 onPoke=no changed=label,\","
              "\"insert root A 0\",\"insert root B 1\",\"insert root C 2\",\"insert root D 3\","
              "\"insert D D1 0\","
              "\"childrenDidChange root [A,B,C,D,]\",\"childrenDidChange D [D1,]\"]");
    // [A B C D] -> [D A X C]: B goes, D moves to the front, X is new.
    EXPECT_EQ(run.results["reorder"],
              "[\"props X label=X flag=false size=0 mode=-1 onPoke=no changed=label,\","
              "\"props A label=A flag=false size=0 mode=0 onPoke=no changed=mode,size,\","
              "\"props C label=C flag=false size=0 mode=-1 onPoke=no changed=flag,\","
              "\"props root2 label=root2 flag=false size=0 mode=-1 onPoke=no changed=label,\","
              "\"remove root2 B\",\"remove root2 D\",\"insert root2 D 0\",\"insert root2 X 2\","
              "\"childrenDidChange root2 [D,A,X,C,]\",\"destroy B\"]");
    // A property of the wrong type costs a warning and falls back to its default; the run goes on
    // and still ends with status 0.
    EXPECT_TRUE(
        run.has("[host] warning: TestBoxView: property \"flag\" expects a boolean, got "
                "string \"yes\"; the default is used"))
        << run.all();
    // A ref is React's, not the component's.
    EXPECT_FALSE(run.has("no property \"ref\"")) << run.all();
}

TEST(ScriptHost, AComponentEventReachesOnlyItsOwnHandler) {
    AppRun run = runBundle("components");
    ASSERT_EQ(run.status, 0) << run.all();
    // Both boxes report, so the empty list for P2 shows that P1's three events did not stray to
    // it.
    EXPECT_EQ(run.results["pokes"], "{\"P1\":[0,1,2],\"P2\":[]}");
    // Events that may be merged reach the handler as a single one, with the value 2.
    EXPECT_EQ(run.results["coalesced"], "[2]");
    const std::string& tree = run.results["pokeTree"];
    // Whether a handler is set is itself a property: P1 is told of onPoke among its changes, while
    // P3, which has none, is not.
    EXPECT_NE(
        tree.find("props P1 label=P1 flag=false size=0 mode=-1 onPoke=yes changed=label,onPoke,"),
        std::string::npos)
        << tree;
    EXPECT_NE(tree.find("props P3 label=P3 flag=false size=0 mode=-1 onPoke=no changed=label,"),
              std::string::npos)
        << tree;
    // Taking the handler away is a property change the component sees.
    EXPECT_EQ(run.results["handlerRemoved"],
              "[\"props P4 label=P4 flag=false size=0 mode=-1 onPoke=no changed=onPoke,\"]");
}

TEST(ScriptHost, ValuesCrossingIntoTheScriptSurviveACollectorThatNeverPauses) {
    // Command results, module events from another thread, view events and
    // a timer's arguments, each a thousand times or more, while the script
    // makes garbage between them.
    AppRun run = runBundle("churn", kCollectorStress);
    // A value freed too early can end the process, which gives a status other than 0, or arrive
    // changed, which the bundle lists under mismatches.
    ASSERT_EQ(run.status, 0) << run.all();
    ASSERT_FALSE(run.results.count("failure")) << run.results["failure"];
    // The counts prove that nothing was lost on the way, and the two order flags that nothing
    // overtook anything else.
    EXPECT_EQ(run.results["churned"],
              "{\"echoed\":1000,\"timed\":25,\"ticks\":1000,\"ticksInOrder\":true,"
              "\"pokes\":1000,\"pokesInOrder\":true,\"mismatches\":[],\"garbage\":true}");
}

TEST(ScriptHost, PropertiesSetWithoutARenderHoldUntilARenderChangesThem) {
    AppRun run = runBundle("components");
    ASSERT_EQ(run.status, 0) << run.all();
    ASSERT_FALSE(run.results.count("failure")) << run.results["failure"];
    // Label and size change in one step with one notice, without any render.
    EXPECT_EQ(
        run.results["setNatively"],
        "[\"props P3 set label=P3 set flag=false size=5 mode=-1 onPoke=no changed=label,size,\"]");
    // The empty list means that this render brought the component no change, so the label and the
    // size set before it stay.
    EXPECT_EQ(run.results["renderKeepsSet"], "[]");
    // The render changes the label and nothing else; the size of 5 that was set directly is still
    // there.
    EXPECT_EQ(run.results["renderChangesSet"],
              "[\"props P3 rendered label=P3 rendered flag=false size=5 mode=-1 onPoke=no "
              "changed=label,\"]");
    // Taking the size away brings back its default of 0 and leaves the rendered label alone.
    EXPECT_EQ(run.results["setRemoves"],
              "[\"props P3 rendered label=P3 rendered flag=false size=0 mode=-1 onPoke=no "
              "changed=size,\"]");
    // Anything but a mounted component: nothing, a look-alike, a number.
    const std::string refused = "\"TypeError: setNativeProps: not a mounted native component\"";
    // Each of the three wrong targets gives the same TypeError, so the text is written once and
    // joined.
    EXPECT_EQ(run.results["setRefused"], "[" + refused + "," + refused + "," + refused + "]");
}

TEST(ScriptHost, TimersMicrotasksAndConsoleBehaveAsInABrowser) {
    AppRun run = runBundle("timers");
    ASSERT_EQ(run.status, 0) << run.all();
    // The microtask runs before any timer, even one with no delay. The two timers named t0 keep
    // the order in which they were set, the first with its extra arguments x and y, and t10 comes
    // last.
    EXPECT_EQ(run.results["order"], "[\"microtask\",\"t0 x y\",\"t0b\",\"t10\"]");
    EXPECT_EQ(run.results["intervalTicks"], "3");
    EXPECT_EQ(run.results["clock"], "true");
    // Each console method has its own word in the log, and objects and arrays are written as JSON.
    EXPECT_TRUE(run.has("[script] info: info line {\"a\":1}"));
    EXPECT_TRUE(run.has("[script] warn: warn line"));
    EXPECT_TRUE(run.has("[script] error: error line Error: shown with its stack"));
    EXPECT_TRUE(run.has("[script] debug: debug line [1,2]"));
}

// A bundle whose exception nobody catches and the text that must follow the host's "fatal: " mark,
// naming the place it escaped from.
struct FatalCase {
    const char* bundle;
    const char* logged;
};

TEST(ScriptHost, AnExceptionThatEscapesTheScriptEndsTheProcessWithStatus70) {
    const FatalCase cases[] = {
        {"fatal_toplevel",
         "uncaught exception in the bundle's top level: Error: thrown from the top level"},
        {"fatal_timer", "uncaught exception in a timer callback: Error: thrown from a timer"},
        {"fatal_listener",
         "uncaught exception in a listener of TestEmitter \"onTick\": Error: thrown from an event "
         "listener"},
        {"fatal_handler",
         "uncaught exception in the handler of \"topPoke\" of the component with tag 2: "
         "Error: thrown from a component event handler"},
        {"fatal_render",
         "uncaught exception in rendering: Error: The text \"loose text\" cannot be shown"},
        {"unregistered",
         "uncaught exception in running the application \"varnelo\": "
         "Error: AppRegistry: no application is registered as \"varnelo\" (registered: "
         "\"somethingElse\")"},
    };
    for (const auto& c : cases) {
        AppRun run = runBundle(c.bundle);
        // Expectations rather than assertions, so that one failing bundle does not hide the
        // results of those after it.
        EXPECT_EQ(run.status, 70) << c.bundle << "\n" << run.all();
        EXPECT_TRUE(run.has(std::string("[host] fatal: ") + c.logged)) << c.bundle << "\n"
                                                                       << run.all();
    }
}

TEST(ScriptHost, AnUnhandledRejectionIsOnlyAWarning) {
    AppRun run = runBundle("unhandled_rejection");
    // Unlike an exception that escapes, this lets the application go on to its normal end.
    EXPECT_EQ(run.status, 0) << run.all();
    EXPECT_TRUE(run.has("[host] warning: unhandled promise rejection: Error: nobody catches this"))
        << run.all();
}

// A --bundle file that is not there is handled as a missing installed one.
TEST(Application, AMissingBundleEndsTheProcessWithStatus66) {
    AppRun run = runApp({"--bundle", "/nonexistent/main.jsbundle"});
    EXPECT_EQ(run.status, 66);
    EXPECT_TRUE(
        run.has("[host] fatal: no script bundle: main.jsbundle was found neither next to "
                "the executable nor in the installed share/varnelo"))
        << run.all();
}

TEST(Application, TheBundleIsReadByteForByteAndAnythingButUtf8TextIsRefusedWith65) {
    namespace fs = std::filesystem;
    // The process number keeps test processes that run at the same time out of each other's
    // folder.
    const fs::path dir =
        fs::temp_directory_path() / ("host-test-bundles-" + std::to_string(getpid()));
    // Makes the parent folder too. The inner one carries a bundle's name but is a folder, for the
    // last case.
    fs::create_directories(dir / "folder.jsbundle");
    std::ifstream exitBundle(std::string(HOST_TEST_BUNDLES) + "/exit.jsbundle", std::ios::binary);
    std::ostringstream read;
    read << exitBundle.rdbuf();
    // Every written file ends with this script, so a bundle that is accepted runs, logs its result
    // and quits by itself. Where a bad byte stands in front of it, no part may run.
    const std::string script = read.str();
    // The stream is a temporary, destroyed at the end of its statement, so the file is complete
    // and closed before its path is returned. Binary mode keeps the bytes as given.
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    struct Case {
        std::string bundle;
        int status;
        std::string logged;
    };
    const Case cases[] = {
        // A NUL inside a string is text like any other; the script after it runs.
        {write("nul.jsbundle", std::string("var nul = \"a\0b\";\n", 17) + script), 0,
         "RESULT exitApp true"},
        {write("latin1.jsbundle", "/* caf\xe9 */\n" + script), 65,
         "is not a script: it is not UTF-8 text (a bad byte at offset 6)"},
        {write("overlong.jsbundle", "/* \xc0\xaf */\n" + script), 65,
         "not UTF-8 text (a bad byte at offset 3)"},
        {(dir / "folder.jsbundle").string(), 65, "folder.jsbundle is a folder, not a script"},
    };
    for (const Case& c : cases) {
        AppRun run = runApp({"--bundle", c.bundle});
        EXPECT_EQ(run.status, c.status) << c.bundle << "\n" << run.all();
        EXPECT_TRUE(run.has(c.logged)) << c.bundle << "\n" << run.all();
    }
    fs::remove_all(dir);
}

TEST(Application, AQuitSignalEndsTheApplicationEvenWhileTheScriptIsBusy) {
    // The script is asked now and then whether it must end; a signal that
    // comes after it was already let go on at a few of those checks must end
    // it as surely as one that comes before the first.
    struct Case {
        const char* bundle;
        int signal;
        std::chrono::milliseconds after;
    };
    using std::chrono::milliseconds;
    for (const Case& c : {Case{"busy_toplevel", SIGTERM, milliseconds(0)},
                          Case{"busy_toplevel", SIGTERM, milliseconds(600)},
                          Case{"busy_timer", SIGTERM, milliseconds(600)},
                          Case{"busy_timer", SIGHUP, milliseconds(0)},
                          Case{"busy_timer", SIGINT, milliseconds(600)}}) {
        AppRun run;
        // Filled in by the last callback, which has to run before the first line is handled: kill
        // with 0 would signal the test's own process group.
        int pid = 0;
        Clock::time_point signalled{};
        const varnelo::test::ChildRun child = varnelo::test::runChild(
            {HOST_TEST_APP, "--bundle",
             std::string(HOST_TEST_BUNDLES) + "/" + c.bundle + ".jsbundle"},
            {}, {}, std::chrono::seconds(20),
            [&](const std::string& line) {
                run.lines.push_back({line, Clock::now()});
                // Waits for the script to say that it is busy, so the signal cannot come while the
                // application is still starting.
                if (line.find("RESULT busy true") != std::string::npos) {
                    // The pause holds up only the test; the script goes on working in its own
                    // process and passes some of its checks before the signal.
                    std::this_thread::sleep_for(c.after);
                    // Taken just before the signal is sent, so the time printed below covers the
                    // whole way to the end.
                    signalled = Clock::now();
                    kill(pid, c.signal);
                }
            },
            [&](int started) { pid = started; });
        run.status = child.status;
        run.ended = Clock::now();
        // 0 and not 128 plus the signal's number: the application has to handle the signal and end
        // in good order, not be killed by it.
        EXPECT_EQ(run.status, 0) << c.bundle << " " << strsignal(c.signal) << " " << c.after.count()
                                 << " ms in\n"
                                 << run.all();
        EXPECT_TRUE(run.has("[host] the script was stopped in ")) << c.bundle << "\n" << run.all();
        // Proves that the signal was sent; a script that ended without one must not pass for a
        // stopped one.
        EXPECT_NE(signalled, Clock::time_point{}) << c.bundle;
        // The time is printed for information and not checked. The bound on a run is the 20
        // seconds given above.
        std::printf("%s, %s %lld ms in: ended %.0f ms after the signal\n", c.bundle,
                    strsignal(c.signal), static_cast<long long>(c.after.count()),
                    std::chrono::duration<double, std::milli>(run.ended - signalled).count());
    }
}

TEST(Application, ExitAppEndsTheProcessWithStatus0WithinASecond) {
    AppRun run = runBundle("exit");
    EXPECT_EQ(run.status, 0) << run.all();
    const Line* called = run.find("RESULT exitApp true");
    ASSERT_NE(called, nullptr) << run.all();
    // Measured from the arrival of the script's line to the end of the process, so the teardown
    // must fit into the second as well.
    EXPECT_LT(run.ended - called->at, std::chrono::seconds(1));
}

// What the user sees goes first: a module slow to stop (a sound device that
// drains) must not keep the tray item on the panel meanwhile.
TEST(Application, OnQuitTheViewsAreReleasedBeforeTheModulesStop) {
    AppRun run = runBundle("exit_shown");
    EXPECT_EQ(run.status, 0) << run.all();
    const Line* released = run.find("[TestBox] released shown");
    const Line* stopped = run.find("[TestRecorder] stopped");
    ASSERT_NE(released, nullptr) << run.all();
    ASSERT_NE(stopped, nullptr) << run.all();
    EXPECT_LT(released - run.lines.data(), stopped - run.lines.data()) << run.all();
}

TEST(Settings, KeepsTheScriptsItemsAcrossRunsEvenWhenItQuitsRightAfterSettingOne) {
    // An array and not a string literal, because mkdtemp writes the name it has chosen over the
    // six X's.
    char pattern[] = "/tmp/varnelo-settings-host-XXXXXX";
    const std::string config = ::mkdtemp(pattern);
    // Points the application at the new folder, so it starts without settings and leaves those of
    // the person running the test alone.
    const std::vector<std::string> environment{"XDG_CONFIG_HOME=" + config};
    const std::vector<std::string> args{"--bundle",
                                        std::string(HOST_TEST_BUNDLES) + "/settings.jsbundle"};

    AppRun first = runApp(args, environment);
    ASSERT_EQ(first.status, 0) << first.all();
    ASSERT_FALSE(first.results.count("failure")) << first.results["failure"];
    // The limits count bytes of UTF-8, not characters: 256 for a key and 65536 for a value. A key
    // of 257 bytes and a value of 65537 are each just one too long.
    EXPECT_EQ(
        first.results["typeErrors"],
        "[\"TypeError: Settings.getItem: argument 1 must be a string, got number 5\","
        "\"TypeError: Settings.getItem: the key must be at most 256 bytes of UTF-8, got 258\","
        "\"TypeError: Settings.setItem: argument 2 must be a string, got number 5\","
        "\"TypeError: Settings.setItem: the key must be at most 256 bytes of UTF-8, got 257\","
        "\"TypeError: Settings.setItem: the value must be at most 65536 bytes of UTF-8, got "
        "65537\","
        "\"TypeError: Settings.removeItem: expected 1 argument, got 0\"]");
    // A key that was never set gives null, not an error.
    EXPECT_EQ(first.results["missing"], "null");

    // Same bundle and same folder, but a new process: what it reads can only have come from what
    // the first run left on disk.
    AppRun second = runApp(args, environment);
    ASSERT_EQ(second.status, 0) << second.all();
    // The value of exactly 65536 bytes was kept whole, the note sign, quotes and line break came
    // back unchanged, and the removed key gives null.
    EXPECT_EQ(second.results["secondRun"],
              "{\"runs\":\"1\",\"unicode\":\"Soft Pad \u266b \\\"quoted\\\"\\n\","
              "\"largest\":65536,\"gone\":null}")
        << second.all();
    std::filesystem::remove_all(config);
}

TEST(Application, CommandLineGivesVersionHelpAndRefusesUnknownArguments) {
    AppRun version = runApp({"--version"});
    EXPECT_EQ(version.status, 0);
    // Checks the name and the space after it but not the number, so a new version does not break
    // the test.
    EXPECT_TRUE(version.has("varnelo ")) << version.all();
    AppRun help = runApp({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(
        help.has("usage: varnelo [--bundle FILE] [--autostart on|off] [--version] [--help]"));
    // An argument that is not known ends the process with 64 and is quoted in the message, instead
    // of being passed over.
    AppRun bad = runApp({"--frobnicate"});
    EXPECT_EQ(bad.status, 64);
    EXPECT_TRUE(bad.has("unknown argument \"--frobnicate\""));
}

}  // namespace
