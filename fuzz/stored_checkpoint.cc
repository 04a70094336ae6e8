// What a durable store reads back: a checkpoint's JSON, then a channel's
// stored pieces (a whole value, then list tails), each after a NUL byte.
#include "checkpoint-store/checkpoint_json.h"
#include "fuzz/support.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = quennal::fuzz::split_fields(data, size, 2);
  auto checkpoint = quennal::store::read_checkpoint(fields[0]);
  // What reads writes back to the same checkpoint.
  if (checkpoint) {
    auto again = quennal::store::read_checkpoint(quennal::store::write_checkpoint(*checkpoint));
    quennal::fuzz::check(again && *again == *checkpoint, "a checkpoint reads back", fields[0]);
  }
  std::vector<std::string> pieces;
  for (std::string_view rest = fields[1]; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    pieces.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  auto value = quennal::store::assemble_value(pieces);
  if (value) {
    if (const quennal::json::Array* list = value->if_array()) {
      // Its tail from any point, laid on the rest, rebuilds the list.
      const std::size_t kept = list->size() / 2;
      const quennal::json::Array head(list->begin(), list->begin() + kept);
      std::string whole;
      quennal::json::write(quennal::json::Value(head), whole);
      const std::string rebuilt[] = {whole, quennal::store::write_tail(*list, kept)};
      auto again = quennal::store::assemble_value(rebuilt);
      quennal::fuzz::check(again && *again == *value, "a list tail rebuilds the list", fields[1]);
    }
  }
  return 0;
}
