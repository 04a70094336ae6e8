// What a durable store reads back: a checkpoint's JSON, and a channel's
// stored pieces (a whole value, then list tails), cut at NUL bytes.
#include "checkpoint-store/checkpoint_json.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = quennal::fuzz::split_fields(data, size, 4);
  auto checkpoint = quennal::store::read_checkpoint(fields[0]);
  // What reads writes back to the same checkpoint.
  if (checkpoint) {
    auto again = quennal::store::read_checkpoint(quennal::store::write_checkpoint(*checkpoint));
    quennal::fuzz::check(again && *again == *checkpoint, "a checkpoint reads back", fields[0]);
  }
  const std::vector<std::string> pieces(fields.begin() + 1, fields.end());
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
