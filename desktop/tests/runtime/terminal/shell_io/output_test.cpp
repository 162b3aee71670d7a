// The shared output buffer, the sanitiser and the reader thread.

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "runtime/terminal/output.hpp"

namespace kelto::terminal {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string numbered(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return bytes;
}

TEST(OutputState, KeepsTheNewestBytesUpToItsBound) {
  auto all = numbered(kMiB + 1);
  OutputState stepped;
  for (std::size_t at = 0; at < all.size(); at += 4096) stepped.append(std::string_view(all).substr(at, 4096));
  auto drained = stepped.drain_bytes();
  EXPECT_TRUE(drained.truncated);
  EXPECT_EQ(drained.bytes, all.substr(1));
  auto again = stepped.drain_bytes();
  EXPECT_TRUE(again.bytes.empty());
  EXPECT_FALSE(again.truncated);

  struct Case {
    const char* name;
    std::size_t held;
    std::size_t added;
    bool truncated;
  } cases[] = {
      {"exactly the bound into an empty buffer", 0, kMiB, false},
      {"exactly the bound after one byte", 1, kMiB, true},
      {"more than the bound at once", 0, kMiB + 5, true},
      {"one byte past the bound", kMiB, 1, true},
      {"up to the bound in two appends", 100, kMiB - 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputState state;
    state.append(std::string(c.held, 'h'));
    auto added = numbered(c.added);
    state.append(added);
    auto out = state.drain_bytes();
    EXPECT_EQ(out.truncated, c.truncated);
    auto expected = std::string(c.held, 'h') + added;
    EXPECT_EQ(out.bytes, expected.substr(expected.size() - std::min(expected.size(), kMiB)));
  }
}

TEST(OutputState, TheBoundIsAParameter) {
  OutputState code(kCodeOutputLimit);
  auto big = numbered(3 * kMiB);
  for (int i = 0; i < 4; ++i) code.append(big);
  auto out = code.drain_bytes();
  EXPECT_EQ(out.bytes.size(), kCodeOutputLimit);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.bytes.substr(out.bytes.size() - big.size()), big);
}

TEST(OutputState, SnapshotLeavesOutThePrefixOnceBytesWereDropped) {
  OutputState state(8);
  state.append("abc");
  EXPECT_EQ(state.snapshot("xy"), "xyabc");
  state.append("defghij");
  EXPECT_EQ(state.snapshot("xy"), "cdefghij");
  EXPECT_EQ(state.size(), 8u);  // unchanged by the snapshots
}

TEST(OutputState, PrivateFramesAreTakenOnlyWhenTheTokenIsNowhereElse) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string frame = "\x1eKELTO_INPUT:" + token + ":READY\x1f";
  struct Case {
    const char* name;
    std::string buffered;
    std::optional<bool> found;  // nothing: the call fails
    std::string left;
  } cases[] = {
      {"frame between output", "before" + frame + "after", true, "beforeafter"},
      {"not yet there", "before\x1eKELTO_INPUT:" + token.substr(0, 5), false, "before\x1eKELTO_INPUT:" + token.substr(0, 5)},
      {"token before the frame", "leak " + token + frame, std::nullopt, "leak " + token + frame},
      {"token after the frame", frame + token, std::nullopt, frame + token},
      {"token halves apart are fine", token.substr(0, 16) + "' '" + token.substr(16) + frame,
       true, token.substr(0, 16) + "' '" + token.substr(16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputState state;
    state.append(c.buffered);
    auto taken = state.consume_private_input_frame(frame, token);
    if (c.found) {
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(*taken, *c.found);
    } else {
      EXPECT_EQ(taken.error(), Reason("terminal_input_failed"));
    }
    EXPECT_EQ(state.view(), c.left);
  }
  OutputState dropped(16);
  dropped.append(std::string(20, 'x'));
  EXPECT_EQ(dropped.consume_private_input_frame(frame, token).error(), Reason("terminal_input_failed"));
}

TEST(OutputSanitizer, DropsControlStringsAndRepairsText) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // the last one is final
    std::string text;
  } cases[] = {
      {"window title ended by BEL", {"a\x1b]0;title\x07" "b"}, "ab"},
      {"device control ended by ST", {"a\x1bPq#0;2;0\x1b\\b"}, "ab"},
      {"privacy message and application command", {"\x1b^secret\x1b\\x\x1b_cmd\x1b\\y"}, "xy"},
      {"colour passes", {"\x1b[31mred\x1b[0m"}, "\x1b[31mred\x1b[0m"},
      {"ESC then ] across chunks", {"a\x1b", "]2;t\x07z"}, "az"},
      {"ESC then \\ across chunks ends a string", {"\x1b]x\x1b", "\\k"}, "k"},
      {"held ESC before a plain byte", {"\x1b", "7"}, "\x1b" "7"},
      {"three-byte character split", {"x\xE2\x82", "\xACy"}, "x\xE2\x82\xACy"},
      {"split character at the final call", {"x\xE2\x82"}, "x" + replacement},
      {"invalid bytes", {"a\xFF\xC0\x80z"}, "a" + replacement + replacement + replacement + "z"},
      {"string left open at the end", {"a\x1b]never ends"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputSanitizer sanitizer;
    std::string text;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) text += sanitizer.sanitize(c.chunks[i], i + 1 == c.chunks.size());
    EXPECT_EQ(text, c.text);
  }
}

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

TEST(ReaderThread, CopiesUntilTheTerminalsOtherSideIsGone) {
  Pty pty;
  auto output = make_shared_output();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto reader = PtyOutputReader::create(pty.master, stop);
  ASSERT_TRUE(reader.has_value());
  auto thread = spawn_reader(std::move(*reader), output);
  ASSERT_TRUE(thread.has_value());
  ASSERT_EQ(::write(pty.slave, "hello", 5), 5);
  // Closing the last slave descriptor makes reads fail with EIO: the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(pty.slave);
  pty.slave = -1;
  thread->join();
  auto lock = output->lock(kOutputPoisoned);
  EXPECT_EQ((*lock)->view(), "hello");
  EXPECT_EQ(output.use_count(), 1);  // the thread let go of its reference
}

TEST(ReaderThread, StopsSoonAfterTheStopFlagWhileTheTerminalStaysOpen) {
  Pty pty;
  auto output = make_shared_output();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = spawn_reader(*PtyOutputReader::create(pty.master, stop), output);
  ASSERT_TRUE(thread.has_value());
  ASSERT_EQ(::write(pty.slave, "pending", 7), 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto asked = std::chrono::steady_clock::now();
  stop->store(true);
  thread->join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
  EXPECT_EQ((*output->lock(kOutputPoisoned))->view(), "pending");
}

TEST(ReaderThread, ADescriptorThatIsNotOpenCannotMakeAReader) {
  auto reader = PtyOutputReader::create(-1, std::make_shared<std::atomic<bool>>(false));
  EXPECT_FALSE(reader.has_value());
}

}  // namespace
}  // namespace kelto::terminal
