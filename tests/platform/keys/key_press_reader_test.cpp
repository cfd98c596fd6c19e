// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/key_press_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tests/platform/keys/input_events.h"

using varnelo::platform::KeyPressReader;
using varnelo::test::ev;

namespace {

// The value of a key record tells its kind: 1 for a press, 2 for an automatic repeat while the key
// is held, 0 for a release.
input_event press(unsigned short code = KEY_A) {
    return ev(EV_KEY, code, 1);
}
input_event repeat(unsigned short code = KEY_A) {
    return ev(EV_KEY, code, 2);
}
input_event release(unsigned short code = KEY_A) {
    return ev(EV_KEY, code, 0);
}
// Closes a frame, the group of records that belong to one moment.
input_event report() {
    return ev(EV_SYN, SYN_REPORT, 0);
}
// Sent by the kernel when its buffer for a reader overran: what follows, up to and including the
// next report, is incomplete and must be ignored.
input_event dropped() {
    return ev(EV_SYN, SYN_DROPPED, 0);
}

// A pipe standing in for a device node: the reader gets the read end,
// non-blocking like an opened device.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Only the read end is made non-blocking afterwards. The write end stays blocking, so a
        // large write waits for room instead of coming back short.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
        ::fcntl(read, F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        closeWriter();
    }
    // May be called twice: the destructor calls it again after a test has ended the stream itself.
    void closeWriter() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    // Takes raw bytes so that a test can stop in the middle of a record.
    void send(const void* bytes, std::size_t size) const {
        ASSERT_EQ(::write(write, bytes, size), static_cast<ssize_t>(size));
    }
    void send(const std::vector<input_event>& events) const {
        send(events.data(), events.size() * sizeof(input_event));
    }
};

struct StreamCase {
    const char* what;
    std::vector<input_event> events;
    int presses;
};

// Named by what it shows, not by its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.what;
}

class KeyPressStream : public testing::TestWithParam<StreamCase> {};

// Each stream is short enough to be taken in by a single readFrom. The write end is still open at
// that point, so running out of data must not be reported as the device being gone.
TEST_P(KeyPressStream, CountsOnlyTheKeyPressesInOneRead) {
    Pipe pipe;
    pipe.send(GetParam().events);
    KeyPressReader reader;
    KeyPressReader::Result result = reader.readFrom(pipe.read);
    EXPECT_EQ(result.presses, GetParam().presses) << GetParam().what;
    EXPECT_FALSE(result.gone);
}

TEST_P(KeyPressStream, ZeroesEveryRecordOnceItIsJudged) {
    std::vector<input_event> events = GetParam().events;
    std::span<unsigned char> bytes(reinterpret_cast<unsigned char*>(events.data()),
                                   events.size() * sizeof(input_event));
    KeyPressReader reader;
    EXPECT_EQ(reader.countAndErase(bytes), GetParam().presses) << GetParam().what;
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; }))
        << GetParam().what << ": a record was left as it came";
}

// Button codes lie both between and above the key codes: BTN_DPAD_UP comes after KEY_OK but before
// KEY_MACRO1, and BTN_TRIGGER_HAPPY1 after both, so no single limit separates keys from buttons.
// In the first overflow case the leading press counts, the press and release after the overflow
// are skipped, the report ends the skipping and the last press counts, which makes 2.
INSTANTIATE_TEST_SUITE_P(
    Events, KeyPressStream,
    testing::Values(
        StreamCase{"a press and each of its repeats count, its release does not",
                   {press(), report(), repeat(), report(), repeat(), report(), release(), report()},
                   3},
        StreamCase{"several presses in one read each count, the Shift typed with them does not",
                   {press(KEY_H), report(), release(KEY_H), report(), press(KEY_I), report(),
                    press(KEY_LEFTSHIFT), press(KEY_1), report(), release(KEY_1), report()},
                   3},
        StreamCase{
            "no modifier key counts, pressed or held",
            {press(KEY_LEFTSHIFT), press(KEY_RIGHTSHIFT), press(KEY_LEFTCTRL), press(KEY_RIGHTCTRL),
             press(KEY_LEFTALT), press(KEY_RIGHTALT), press(KEY_LEFTMETA), press(KEY_RIGHTMETA),
             press(KEY_CAPSLOCK), press(KEY_NUMLOCK), press(KEY_SCROLLLOCK), press(KEY_FN),
             report(), repeat(KEY_LEFTSHIFT), repeat(KEY_FN), report()},
            0},
        StreamCase{"keys next to the modifiers are typing",
                   {press(KEY_SPACE), press(KEY_ENTER), press(KEY_TAB), press(KEY_ESC),
                    press(KEY_COMPOSE), press(KEY_BACKSPACE), press(KEY_KP1), report()},
                   7},
        StreamCase{
            "keys beyond the first block of codes are keys too",
            {press(KEY_OK), report(), press(KEY_MACRO1), report(), press(KEY_VOLUMEUP), report()},
            3},
        StreamCase{"pointer, joystick and touch buttons on a keyboard device are not typing",
                   {press(BTN_LEFT), report(), press(BTN_TOUCH), report(), press(BTN_SOUTH),
                    report(), press(BTN_DPAD_UP), report(), press(BTN_TRIGGER_HAPPY1), report()},
                   0},
        StreamCase{
            "other event types with value 1 are not key presses",
            {ev(EV_REL, REL_X, 1), ev(EV_MSC, MSC_SCAN, 1), ev(EV_LED, LED_CAPSL, 1), report()},
            0},
        StreamCase{"after an overflow the incomplete frame is skipped up to the next report",
                   {press(), report(), dropped(), press(), release(), report(), press(), report()},
                   2},
        StreamCase{"an overflow with nothing after it swallows nothing earlier",
                   {press(), press(KEY_B), dropped()},
                   2}),
    [](const testing::TestParamInfo<StreamCase>& param) {
        // Test names may hold only letters, digits and underscores, so the sentence in `what`
        // cannot serve as one; PrintTo shows it instead.
        return "Case" + std::to_string(param.index);
    });

TEST(KeyPressReader, CompletesARecordSplitAcrossReads) {
    Pipe pipe;
    KeyPressReader reader;
    input_event records[] = {report(), press()};
    const auto* bytes = reinterpret_cast<const unsigned char*>(records);
    // With records of 24 bytes the first write carries 29 bytes, the whole report and 5 bytes of
    // the press; the second carries the other 19. A reader that threw the 5 bytes away would take
    // the rest for the start of a new record.
    std::size_t cut = sizeof(input_event) + 5;  // the press is cut after 5 bytes

    pipe.send(bytes, cut);
    EXPECT_EQ(reader.readFrom(pipe.read).presses, 0);
    pipe.send(bytes + cut, sizeof(records) - cut);
    KeyPressReader::Result result = reader.readFrom(pipe.read);
    EXPECT_EQ(result.presses, 1);
    EXPECT_FALSE(result.gone);
}

TEST(KeyPressReader, KeepsTheOverflowStateAcrossReads) {
    Pipe pipe;
    KeyPressReader reader;
    // The first press counts; the last one falls into the frame spoilt by the overflow, and no
    // report has ended that frame when the read is over.
    pipe.send({press(), dropped(), press()});
    EXPECT_EQ(reader.readFrom(pipe.read).presses, 1);
    // The leading press still belongs to the spoilt frame and is skipped; the report ends it, so
    // only the second press counts.
    pipe.send({press(), report(), press(), report()});
    EXPECT_EQ(reader.readFrom(pipe.read).presses, 1);
}

TEST(KeyPressReader, ReadsMoreThanOneBatchOverSeveralReadinesses) {
    Pipe pipe;
    std::vector<input_event> many;
    for (int i = 0; i < 150; ++i) many.insert(many.end(), {press(), report(), release(), report()});
    // 600 records go in before anything is read, so they have to fit into the pipe's buffer; a
    // larger stream would block this write forever.
    pipe.send(many);
    KeyPressReader reader;
    int total = 0;
    // The limit makes a reader that stops making progress fail the total below instead of looping
    // without end.
    for (int reads = 0; reads < 100; ++reads) {
        KeyPressReader::Result result = reader.readFrom(pipe.read);
        ASSERT_FALSE(result.gone);
        total += result.presses;
        if (total == 150) break;
    }
    EXPECT_EQ(total, 150);
}

TEST(KeyPressReader, TellsAnEmptyDeviceFromAFinishedOne) {
    Pipe pipe;
    KeyPressReader reader;
    // With the write end open and nothing written, the read fails with EAGAIN, which only means
    // that there is no data yet.
    KeyPressReader::Result idle = reader.readFrom(pipe.read);
    EXPECT_EQ(idle.presses, 0);
    EXPECT_FALSE(idle.gone) << "no data yet is not the end";

    pipe.send({press(), report()});
    pipe.closeWriter();
    // Data written before the close can still be read, so the end of file shows only in the read
    // after it. Whether this first read already reports the end is left unchecked.
    EXPECT_EQ(reader.readFrom(pipe.read).presses, 1) << "what was written before the end counts";
    EXPECT_TRUE(reader.readFrom(pipe.read).gone) << "end of file: the device went away";

    // Reading from -1 fails with EBADF. Unlike EAGAIN this cannot pass with time, so waiting for
    // more would be pointless.
    EXPECT_TRUE(reader.readFrom(-1).gone) << "a broken descriptor is finished too";
}

}  // namespace
