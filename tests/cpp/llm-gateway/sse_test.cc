/*
 * Checks that SseReader turns a server-sent event stream into events. Each stream is fed both
 * whole and one byte at a time, so the expected events must not depend on how the input is split
 * into chunks.
 */
#include "llm-gateway/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quennal::llm {
namespace {

// The events of a stream fed whole, and fed one byte at a time.
std::vector<std::string> events_of(std::string_view stream, bool bytewise) {
  std::vector<std::string> events;
  // Each event is flattened to "type|data", which lets the cases show the default type "message"
  // given to unnamed events.
  SseReader reader([&](const SseEvent& event) { events.push_back(event.type + "|" + event.data); });
  if (bytewise) {
    for (char c : stream) reader.feed(std::string_view(&c, 1));
  } else {
    reader.feed(stream);
  }
  return events;
}

TEST(SseReaderTest, EventsWhateverTheLineEndsAndChunks) {
  struct Case {
    std::string label;
    std::string stream;
    std::vector<std::string> events;
  };
  // The cases fix several parsing rules. Several data lines join with a newline. Only one space
  // after the colon is dropped, so "data:  b" keeps " b". Comments, id and retry produce nothing.
  // An event with no data, or one with no closing blank line, is never given.
  const Case cases[] = {
      {"named and unnamed events", "event: a\ndata: 1\n\ndata: 2\n\n", {"a|1", "message|2"}},
      {"CRLF and CR line ends",
       "data: 1\r\n\r\ndata: 2\r\rdata:3\n\n",
       {"message|1", "message|2", "message|3"}},
      {"data lines joined, comments and other fields skipped",
       ": keep-alive\nid: 7\ndata: a\ndata:  b\nretry: 5\n\n",
       {"message|a\n b"}},
      {"an event without data, and an unfinished one, are not given",
       "event: ping\n\ndata: never ended",
       {}},
      {"a field without a colon", "data\n\n", {"message|"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(events_of(c.stream, false), c.events) << c.label;
    EXPECT_EQ(events_of(c.stream, true), c.events) << c.label << ", byte by byte";
  }
}

}  // namespace
}  // namespace quennal::llm
