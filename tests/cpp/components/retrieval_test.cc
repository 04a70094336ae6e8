/*
 * Tests the five retrieval kinds: build problems in reading order, then ranking output. ranked
 * parses an output back into parallel id and score lists, and docs_param assembles a docs
 * parameter. reference_bm25 recomputes BM25 independently so handler scores can be compared with
 * it. Other tests pin tie order by document position, the k cut, non-finite scores written as null
 * and ranked last, and that one handler gives the same text across repeated calls. Reranking by
 * own score or query, and reciprocal rank fusion across channels, close the suite.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "component_fixture.h"

namespace quennal::components {
namespace {

using testing::build_error;
using testing::parse;
using testing::run;

// The ids and scores of a result list written under "out" (NaN for null).
struct Ranked {
  // Ids that are not strings are kept as their JSON text, so numeric ids compare as strings such
  // as "1".
  std::vector<std::string> ids;
  // Same length and order as ids, in output order.
  std::vector<double> scores;
};

Ranked ranked(const std::string& update) {
  Ranked result;
  const json::Value value = parse(update);
  // Anything but an object with an array under out is reported as a test failure and gives empty
  // lists, so later size checks fail instead of indexing garbage.
  const json::Value* out = value.if_object() ? value.as_object().find("out") : nullptr;
  if (!out || !out->is_array()) {
    ADD_FAILURE() << "no list under out: " << update;
    return result;
  }
  for (const json::Value& item : out->as_array()) {
    // Each item is read as an object carrying both id and score keys.
    const json::Object& object = item.as_object();
    const json::Value& id = *object.find("id");
    result.ids.push_back(id.is_string() ? id.as_string() : json::to_string(id));
    const json::Value& score = *object.find("score");
    result.scores.push_back(score.is_null() ? std::nan("") : *score.as_f64());
  }
  return result;
}

// A docs parameter from (id, content) pairs.
std::string docs_param(const std::vector<std::pair<std::string, std::string>>& docs) {
  // Objects are pushed in the given order, so a document's position in the vector is its position
  // in docs.
  json::Array items;
  for (const auto& [id, content] : docs)
    items.push_back(json::Object{{"id", id}, {"content", content}});
  return json::to_string(json::Value(std::move(items)));
}

// As in the prompting table, several cases carry more than one problem to show the reading order.
// k is read before docs, and query before into. k1 is read before docs, and idKey and rrfK before
// fromChannels. The final two cases show out-of-range numbers are accepted at build time.
TEST(RetrievalBuildTest, FirstProblemInReadingOrder) {
  struct Case {
    std::string kind, params, message;
  };
  const std::vector<Case> cases = {
      {"retriever", R"({"into": "out", "docs": []})",
       "component retriever: missing required param `query`"},
      {"retriever", R"({"query": "q", "into": "out", "k": 3.0, "docs": 5})",
       "component retriever: param `k` is invalid: expected a non-negative integer"},
      {"retriever", R"({"query": "q", "into": "out", "k": -1})",
       "component retriever: param `k` is invalid: expected a non-negative integer"},
      {"retriever", R"({"query": "q", "into": "out"})",
       "component retriever: missing required param `docs`"},
      {"retriever", R"({"query": "q", "into": "out", "docs": null})",
       "component retriever: param `docs` is invalid: expected an array of { id, content }"},
      {"retriever",
       R"({"query": "q", "into": "out", "docs": [{"id": "a", "content": "x"}, {"id": 7, "content": "y"}]})",
       "component retriever: param `docs` is invalid: doc 1 is missing a string `id`"},
      {"bm25Retriever", R"({"query": "q", "into": "out", "k1": "x", "docs": 1})",
       "component bm25Retriever: param `k1` is invalid: expected a number"},
      {"bm25Retriever", R"({"query": "q", "into": "out", "b": true, "docs": []})",
       "component bm25Retriever: param `b` is invalid: expected a number"},
      {"bm25Retriever", R"({"query": "q", "into": "out", "docs": [{"id": "a"}]})",
       "component bm25Retriever: param `docs` is invalid: doc 0 is missing a string `content`"},
      {"keywordRetriever", R"({"query": 1, "docs": []})",
       "component keywordRetriever: param `query` is invalid: expected a string"},
      {"reranker", R"({"from": "in"})", "component reranker: missing required param `into`"},
      {"reranker", R"({"from": "in", "into": "out", "query": 3})",
       "component reranker: param `query` is invalid: expected a string"},
      {"mergeRanker", R"({"into": "out", "idKey": 1, "fromChannels": []})",
       "component mergeRanker: param `idKey` is invalid: expected a string"},
      {"mergeRanker", R"({"into": "out", "rrfK": "60"})",
       "component mergeRanker: param `rrfK` is invalid: expected a number"},
      {"mergeRanker", R"({"into": "out"})",
       "component mergeRanker: missing required param `fromChannels`"},
      {"mergeRanker", R"({"into": "out", "fromChannels": ["a", 2]})",
       "component mergeRanker: param `fromChannels` is invalid: entry 1 is not a string"},
      // No range checks: all of these build.
      {"bm25Retriever", R"({"query": "q", "into": "out", "k": 0, "k1": -3, "b": 9, "docs": []})",
       "built"},
      {"mergeRanker", R"({"into": "out", "rrfK": -1, "k": 0, "fromChannels": []})", "built"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_error(c.kind, c.params), c.message) << c.params;
}

// With query "z", the handler first looks for a channel named z. An empty, absent or null channel
// falls back to the text "z" itself. The channel text "tac" has the same letters as b's "cat", so
// b ranks first. The literal "z" matches a's "zz" instead, reversing the order.
TEST(RetrieverTest, QueryIsAChannelOrTheLiteralText) {
  // mock_embed slots by code point mod 4: t 0, a 1, z 2, c 3.
  const std::string params =
      R"({"query": "z", "into": "out", "docs": )" + docs_param({{"a", "zz"}, {"b", "cat"}}) + "}";
  struct Case {
    std::string channels;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"({"z": "tac"})", {"b", "a"}},  // the channel's text
      {R"({"z": ""})", {"a", "b"}},     // empty channel: the literal "z"
      {R"({})", {"a", "b"}},            // absent channel: the literal "z"
      {R"({"z": null})", {"a", "b"}},
  };
  for (const Case& c : cases) {
    const Ranked result = ranked(run("retriever", params, c.channels));
    EXPECT_EQ(result.ids, c.ids) << c.channels;
    ASSERT_EQ(result.scores.size(), 2u);
    // The top similarity may carry rounding, so it is compared within 1e-15, while the zero score
    // must be exact.
    EXPECT_NEAR(result.scores[0], 1.0, 1e-15) << c.channels;
    EXPECT_EQ(result.scores[1], 0.0) << c.channels;
  }
}

TEST(RetrieverTest, EqualScoresKeepDocumentOrderAndKCuts) {
  const std::string docs = docs_param({{"a", "cat"}, {"b", "zzz"}, {"c", "act"}, {"d", "tca"}});
  struct Case {
    std::string k;
    std::vector<std::string> ids;
  };
  // cat, act and tca hold the same letters and tie, so they keep document order a, c, d ahead of
  // b. k 0 gives an empty list, a null k keeps all four, and k 9 is capped at the four documents.
  const std::vector<Case> cases = {
      {"0", {}}, {"2", {"a", "c"}}, {"null", {"a", "c", "d", "b"}}, {"9", {"a", "c", "d", "b"}}};
  for (const Case& c : cases) {
    const std::string params =
        R"({"query": "cat", "into": "out", "k": )" + c.k + R"(, "docs": )" + docs + "}";
    const Ranked result = ranked(run("retriever", params));
    EXPECT_EQ(result.ids, c.ids) << c.k;
  }
  // An empty docs list still writes an empty array under into.
  EXPECT_EQ(run("retriever", R"({"query": "x", "into": "out", "docs": []})"), R"({"out":[]})");
}

TEST(RetrieverTest, ResultItemsHoldIdContentAndScore) {
  // Extra document fields such as lang are not copied into the result item, and a score of 1 is
  // written as 1.0.
  EXPECT_EQ(run("retriever", R"({"query": "a", "into": "hits", "k": 1,
                                 "docs": [{"id": "d", "content": "aa", "lang": "en"}]})"),
            R"({"hits":[{"content":"aa","id":"d","score":1.0}]})");
}

// BM25 computed from scratch over documents of space-separated lower-case words.
std::vector<double> reference_bm25(const std::vector<std::string>& docs,
                                   const std::vector<std::string>& query, double k1, double b) {
  std::vector<std::vector<std::string>> tokens;
  std::map<std::string, double> df;
  double total = 0;
  // Tokens split on whitespace only, so documents passed here must already be lower-case and free
  // of punctuation.
  for (const std::string& doc : docs) {
    std::istringstream words(doc);
    tokens.emplace_back(std::istream_iterator<std::string>(words),
                        std::istream_iterator<std::string>());
    total += static_cast<double>(tokens.back().size());
    std::set<std::string> distinct(tokens.back().begin(), tokens.back().end());
    // df counts the documents holding a term, once per document however often it appears there.
    for (const std::string& term : distinct) df[term] += 1;
  }
  // n is at least 1, so the idf has a positive document count even with no documents.
  const double n = std::max<double>(static_cast<double>(docs.size()), 1);
  const double avgdl = docs.empty() ? 0 : total / static_cast<double>(docs.size());
  std::vector<double> scores;
  for (const std::vector<std::string>& doc : tokens) {
    const double dl = static_cast<double>(doc.size());
    double score = 0;
    // Each query entry is scored separately, so a repeated query term adds its contribution again.
    for (const std::string& term : query) {
      const double tf = static_cast<double>(std::count(doc.begin(), doc.end(), term));
      if (tf == 0) continue;
      // The + 1 inside the log keeps idf positive for a term found in every document. With n 5 and
      // df 5, idf is log(0.5/5.5 + 1), about 0.087.
      const double idf = std::log((n - df[term] + 0.5) / (df[term] + 0.5) + 1);
      // avgdl below 1 is raised to 1 in the length ratio, which stops a set of empty documents
      // from dividing by zero.
      const double norm = 1 - b + b * (dl / std::max(avgdl, 1.0));
      // Worked case: with tf 1, k1 1.2 and norm 1, this is 2.2 * idf / 2.2, which is the idf
      // itself.
      score += ((k1 + 1) * tf) * idf / (k1 * norm + tf);
    }
    scores.push_back(score);
  }
  return scores;
}

TEST(Bm25RetrieverTest, MatchesTheFormulaComputedIndependently) {
  const std::vector<std::string> docs = {
      "the cat sat on the mat", "the dog chased the cat and the cat ran", "a bird",
      "cat cat cat cat cat cat cat cat cat cat cat cat", "dogs and cats"};
  std::vector<std::pair<std::string, std::string>> with_ids;
  for (std::size_t i = 0; i < docs.size(); ++i)
    with_ids.emplace_back("d" + std::to_string(i), docs[i]);
  // Upper case and punctuation fall away; "the" counts twice.
  const std::vector<std::string> query = {"the", "cat", "the", "dog"};
  struct Case {
    std::string extra;  // k1 and b parameters
    double k1, b;
  };
  const std::vector<Case> cases = {
      {"", 1.2, 0.75}, {R"("k1": 2, "b": 0.3,)", 2.0, 0.3}, {R"("k1": 0.5, "b": 0,)", 0.5, 0.0}};
  for (const Case& c : cases) {
    // The handler gets the raw query "The CAT, the dog!" and must tokenize it to the reference's
    // list. k 10 exceeds the five documents, so all are returned.
    const std::string params = R"({"query": "The CAT, the dog!", "into": "out", "k": 10, )" +
                               c.extra + R"( "docs": )" + docs_param(with_ids) + "}";
    const Ranked result = ranked(run("bm25Retriever", params));
    const std::vector<double> expected = reference_bm25(docs, query, c.k1, c.b);
    ASSERT_EQ(result.ids.size(), docs.size()) << c.extra;
    for (std::size_t i = 0; i < result.ids.size(); ++i) {
      // An id such as d3 parses to 3, its index in the reference scores, since results come back
      // reordered.
      const std::size_t doc = std::stoul(result.ids[i].substr(1));
      EXPECT_NEAR(result.scores[i], expected[doc], 1e-12) << c.extra << " " << result.ids[i];
      if (i > 0) {
        EXPECT_GE(result.scores[i - 1], result.scores[i]) << c.extra;
      }
    }
  }
}

TEST(Bm25RetrieverTest, SmallCases) {
  struct Case {
    std::string query, docs, k;
    std::vector<std::string> ids;
    std::vector<double> scores;
  };
  // For one document "the cat", n 1 and df 1 give idf log(0.5/1.5 + 1), which is log(4/3). dl
  // equals avgdl, so norm is 1, and tf 1 yields exactly that idf. A doubled query term doubles it.
  const double ln43 = std::log(4.0 / 3.0);
  const std::vector<Case> cases = {
      {"cat", R"([{"id": "x", "content": "the cat"}])", "4", {"x"}, {ln43}},
      {"cat cat", R"([{"id": "x", "content": "the cat"}])", "4", {"x"}, {2 * ln43}},
      // No query term anywhere: the first k documents in order, each scoring 0.
      {"zebra",
       R"([{"id": "a", "content": "x"}, {"id": "b", "content": "y"}, {"id": "c", "content": "z"}])",
       "2",
       {"a", "b"},
       {0, 0}},
      // A query with no tokens at all.
      {"?!", R"([{"id": "a", "content": "x"}])", "4", {"a"}, {0}},
      // Equal scores go by document position.
      {"cat",
       R"([{"id": "a", "content": "dog"}, {"id": "b", "content": "cat"}, {"id": "c", "content": "cat"}])",
       "4",
       {"b", "c", "a"},
       {}},
  };
  for (const Case& c : cases) {
    const std::string params = R"({"query": ")" + c.query + R"(", "into": "out", "k": )" + c.k +
                               R"(, "docs": )" + c.docs + "}";
    const Ranked result = ranked(run("bm25Retriever", params));
    EXPECT_EQ(result.ids, c.ids) << c.query;
    // The last case lists no scores, so only its order is checked.
    for (std::size_t i = 0; i < c.scores.size() && i < result.scores.size(); ++i) {
      EXPECT_NEAR(result.scores[i], c.scores[i], 1e-12) << c.query;
    }
  }
}

TEST(Bm25RetrieverTest, NonFiniteScoresAreNullAndRankLast) {
  // k1 = -1 and b = 0 make a single occurrence score 0 / 0.
  const std::string out = run("bm25Retriever", R"({"query": "cat", "into": "out", "k1": -1, "b": 0,
      "docs": [{"id": "a", "content": "cat"}, {"id": "b", "content": "dog"}]})");
  // (k1 + 1) * tf and k1 * norm + tf are both 0 for a, so its score is NaN. It is written as null
  // and placed after b's finite 0, even though a comes first in docs.
  EXPECT_EQ(
      out,
      R"({"out":[{"content":"dog","id":"b","score":0.0},{"content":"cat","id":"a","score":null}]})");
}

TEST(Bm25RetrieverTest, OneHandlerServesManyCalls) {
  // The handler is built once and called with alternating queries over two rounds, so no earlier
  // query may change a later result. With k 1 only the top hit is checked.
  auto handler =
      ComponentRegistry::build_handler("bm25Retriever", parse(R"({"query": "q", "into": "out",
      "k": 1, "docs": [{"id": "a", "content": "red fox"}, {"id": "b", "content": "blue fish"}]})"));
  ASSERT_TRUE(handler);
  for (int round = 0; round < 2; ++round) {
    for (auto [query, id] : {std::pair{"fish", "b"}, std::pair{"fox", "a"}}) {
      const json::Object update =
          (**handler)(testing::state_of(R"({"q": ")" + std::string(query) + "\"}")).update;
      EXPECT_EQ(update.find("out")->as_array()[0].as_object().find("id")->as_string(), id) << query;
    }
  }
}

// A handler's first call scores without the full index and later calls use
// it: every call gives the text a fresh handler gives.
TEST(TermRetrieverTest, EveryCallOfAHandlerWritesTheSameText) {
  // The docs include an empty content, an accented upper-case word and two identical contents. The
  // queries include an empty one and repeated terms, so the calls meet ties and zero scores on
  // both the first and later calls.
  const std::string params = R"({"query": "q", "into": "out", "k": 3, "docs": )" +
                             docs_param({{"a", "The cat sat"},
                                         {"b", "dog and cat, cat"},
                                         {"c", ""},
                                         {"d", "Été CATS"},
                                         {"e", "dog and cat, cat"}}) +
                             "}";
  const std::vector<std::string> queries = {"cat", "dog cat dog", "été", "nothing here",
                                            "",    "CAT cat"};
  for (std::string_view kind : {"bm25Retriever", "keywordRetriever"}) {
    auto handler = ComponentRegistry::build_handler(kind, parse(params));
    ASSERT_TRUE(handler);
    for (int round = 0; round < 2; ++round) {
      for (const std::string& query : queries) {
        const std::string channels = R"({"q": ")" + query + "\"}";
        // The shared handler's serialised update must equal run's text for the same params and
        // channels, in both rounds.
        EXPECT_EQ(json::to_string(json::Value((**handler)(testing::state_of(channels)).update)),
                  run(kind, params, channels))
            << kind << " " << query << " round " << round;
      }
    }
  }
}

TEST(KeywordRetrieverTest, ShareOfDistinctQueryTerms) {
  // The score is the share of distinct query terms a document contains. "cat cat dog" has the two
  // terms cat and dog, so b scores 1.0 and a scores 0.5. "cats" does not match "cat", and ties
  // keep document order. For "bird and cat", b has two of the three terms and a and c have one
  // each.
  const std::string docs =
      docs_param({{"a", "The cat"}, {"b", "dog and cat"}, {"c", "bird"}, {"d", "cats"}});
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::vector<double> scores;
  };
  const std::vector<Case> cases = {
      {"cat cat dog", {"b", "a", "c", "d"}, {1.0, 0.5, 0, 0}},
      {"CAT", {"a", "b", "c", "d"}, {1, 1, 0, 0}},
      {"bird and cat", {"b", "a", "c", "d"}, {2.0 / 3, 1.0 / 3, 1.0 / 3, 0}},
      {"...", {"a", "b", "c", "d"}, {0, 0, 0, 0}},  // no terms: m is 1
  };
  for (const Case& c : cases) {
    const std::string params =
        R"({"query": ")" + c.query + R"(", "into": "out", "docs": )" + docs + "}";
    const Ranked result = ranked(run("keywordRetriever", params));
    EXPECT_EQ(result.ids, c.ids) << c.query;
    EXPECT_EQ(result.scores, c.scores) << c.query;
  }
}

TEST(RerankerTest, OrdersByOwnScoreOrByQuery) {
  struct Case {
    std::string params, channels, out;
  };
  const std::string items =
      R"([{"id":1,"score":0.2},{"id":2,"score":0.9},"x",{"id":3,"score":"5"}])";
  // mock_embed slots: z 2, t 0, a 1, c 3.
  const std::string contents =
      R"([{"id":1,"content":"cat","score":5},{"id":2,"content":"zzz"},{"id":3},7])";
  // Without a usable query, items sort by their own numeric score, and a non-numeric score is
  // rewritten as 0.0. Non-objects such as "x" are kept and keep their place among the zero scores.
  // An empty query channel behaves like no query. With query "zz", scores are recomputed from
  // content: items lacking content get 0.0, a non-object stays last, and a non-array or missing
  // input gives [].
  const std::vector<Case> cases = {
      {R"({"from": "in", "into": "out"})", R"({"in": )" + items + "}",
       R"({"out":[{"id":2,"score":0.9},{"id":1,"score":0.2},"x",{"id":3,"score":0.0}]})"},
      {R"({"from": "in", "into": "out", "query": "q"})", R"({"in": )" + items + R"(, "q": ""})",
       R"({"out":[{"id":2,"score":0.9},{"id":1,"score":0.2},"x",{"id":3,"score":0.0}]})"},
      {R"({"from": "in", "into": "out", "query": "q"})",
       R"({"in": )" + contents + R"(, "q": "zz"})",
       R"({"out":[{"content":"zzz","id":2,"score":1.0},{"content":"cat","id":1,"score":0.0},{"id":3,"score":0.0},7]})"},
      {R"({"from": "in", "into": "out"})", R"({"in": {"id": 1}})", R"({"out":[]})"},
      {R"({"from": "in", "into": "out"})", R"({})", R"({"out":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("reranker", c.params, c.channels), c.out) << c.channels;
}

TEST(MergeRankerTest, ReciprocalRankFusionFromPositionZero) {
  const std::string channels = R"({"one": [{"id": "A", "v": 1}, {"id": "B"}],
                                    "two": [{"id": "B"}, {"id": "C"}, {"id": "A", "v": 2}],
                                    "text": "not a list"})";
  // Each list adds 1/(rrfK + position) for an item, counting positions from 0, with rrfK
  // defaulting to 60. B is second in one and first in two, giving 1/61 + 1/60. The missing and
  // text channels contribute nothing.
  const Ranked result = ranked(
      run("mergeRanker", R"({"into": "out", "fromChannels": ["one", "missing", "text", "two"]})",
          channels));
  EXPECT_EQ(result.ids, (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_DOUBLE_EQ(result.scores[0], 1.0 / 61 + 1.0 / 60);
  EXPECT_DOUBLE_EQ(result.scores[1], 1.0 / 60 + 1.0 / 62);
  EXPECT_DOUBLE_EQ(result.scores[2], 1.0 / 61);
  // The first sighting's item is the one kept.
  EXPECT_NE(run("mergeRanker", R"({"into": "out", "fromChannels": ["one", "two"]})", channels)
                .find(R"("v":1)"),
            std::string::npos);
}

TEST(MergeRankerTest, KeysLimitsAndNonFiniteScores) {
  struct Case {
    std::string params, channels, out;
  };
  // In the first case, 1 and "1" each score 1/1, giving 2, and x gets 1/2. The first-seen 1 is the
  // item written, and non-object items get no score field. With idKey name, the two items sharing
  // id 1 stay distinct, and k 1 keeps only n, scored 1/(1 + 0). No channels give an empty list.
  const std::vector<Case> cases = {
      // Non-object items are keyed and output by their whole text; 1 and "1" share a key.
      {R"({"into": "out", "rrfK": 1, "fromChannels": ["a", "b"]})",
       R"({"a": [1, "x"], "b": ["1"]})", R"({"out":[1,"x"]})"},
      // A repeat inside one list adds both positions: x = 1/1 + 1/3 beats y = 1/2.
      {R"({"into": "out", "rrfK": 1, "fromChannels": ["a"]})",
       R"({"a": [{"id": "x"}, {"id": "y"}, {"id": "x"}]})",
       R"({"out":[{"id":"x","score":1.3333333333333333},{"id":"y","score":0.5}]})"},
      {R"({"into": "out", "idKey": "name", "k": 1, "rrfK": 1, "fromChannels": ["a"]})",
       R"({"a": [{"name": "n", "id": 1}, {"name": "m", "id": 1}]})",
       R"({"out":[{"id":1,"name":"n","score":1.0}]})"},
      // rrfK 0: every first place is infinite; equal infinities keep first-seen order.
      {R"({"into": "out", "rrfK": 0, "fromChannels": ["a", "b"]})",
       R"({"a": [{"id": "p"}], "b": [{"id": "q"}, {"id": "p"}]})",
       R"({"out":[{"id":"p","score":null},{"id":"q","score":null}]})"},
      {R"({"into": "out", "fromChannels": []})", R"({"a": [1]})", R"({"out":[]})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run("mergeRanker", c.params, c.channels), c.out) << c.channels;
}

}  // namespace
}  // namespace quennal::components
