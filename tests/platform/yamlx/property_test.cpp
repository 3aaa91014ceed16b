// Randomized properties of the reader, the emitter and the leaf editor, with
// fixed seeds so every run checks the same cases:
//  - whatever the reader accepts, the emitter writes back as a text that the
//    reader accepts again with the same data, and writing that again changes
//    nothing;
//  - a tree built by code is written as a text that reads back as that tree;
//  - an edit of a parsed document reads back as the intended document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/yamlx/yamlx.h"

namespace zv::yamlx {
namespace {

// ZV_FUZZ_SCALE multiplies the number of cases (for long local runs) and
// ZV_FUZZ_SEED shifts the seeds.
int Scale() {
  // An unset variable, zero, a negative number or text without a leading number all give 1, so a
  // mistyped setting cannot leave the loops with no cases to run.
  const char* v = std::getenv("ZV_FUZZ_SCALE");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 1;
}
unsigned Seed(unsigned base) {
  const char* v = std::getenv("ZV_FUZZ_SEED");
  // Text without a leading number counts as a shift of 0. A negative shift wraps in unsigned
  // arithmetic, so base 7 with "-1" gives seed 6.
  return base + (v ? static_cast<unsigned>(std::atoi(v)) : 0u);
}

// Fragments rather than single letters, so that even short joins spell YAML syntax: "-", " " and
// "key" make "- key", which would read as a sequence item if written plain. Adding or reordering
// pieces changes the cases a fixed seed produces.
const char* const kPieces[] = {
    "a", "b", "key", " ", ":", ": ", "#",    " #",   "-",   "- ", "'",  "\"",  "\\",  "\n", "\t",
    "{", "}", "[",   "]", ",", "!",  "&",    "*",    "?",   "|",  ">",  "%",   "@",   "`",  "0",
    "1", ".", "e",   "~", "ü", "no", "true", "null", "0x1", "\r", "  ", "---", "...", "=",  "<<"};

std::string RandomString(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(0, 5);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::string s;
  for (int n = len(rng); n > 0; --n) s += kPieces[piece(rng)];
  return s;
}

// A line break would end the comment and leave the rest of the text as YAML content, so both break
// characters become blanks. With no strings drawn the result is a bare "#".
std::string RandomComment(std::mt19937& rng) {
  std::string s = "#";
  std::uniform_int_distribution<int> len(0, 3);
  for (int n = len(rng); n > 0; --n) {
    std::string p = RandomString(rng);
    for (char& c : p)
      if (c == '\n' || c == '\r') c = ' ';
    s += p;
  }
  return s;
}

// Collections can appear at depths 0 to 3; from depth 4 on the range of kinds shrinks to the
// scalars, which ends the recursion. Once a flow collection is drawn, its whole subtree is flow as
// well, because YAML allows no block collection inside a flow one.
Node RandomNode(std::mt19937& rng, int depth, bool in_flow) {
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 4 : 7);
  auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
  Node n;
  switch (kind(rng)) {
    case 0:
      n = Node::String(RandomString(rng));
      break;
    case 1:
      n = Node::Int(std::uniform_int_distribution<int>(-1000, 1000)(rng));
      break;
    case 2:
      n = Node::Bool(coin());
      break;
    case 3:
      n = Node::Null();
      break;
    case 4: {
      const ScalarStyle styles[] = {ScalarStyle::SingleQuoted, ScalarStyle::DoubleQuoted,
                                    ScalarStyle::Literal, ScalarStyle::Plain};
      // The style is drawn without regard to the text, so Plain may be requested for "#" or
      // Literal for an empty string, and the tree must still read back the same.
      n = Node::String(RandomString(rng), styles[std::uniform_int_distribution<int>(0, 3)(rng)]);
      break;
    }
    case 5:
    case 6: {
      bool flow = in_flow || coin();
      n = Node::Mapping(flow);
      int count = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int i = 0; i < count; ++i) {
        // The index keeps the keys of one mapping distinct even when the random parts are equal:
        // it is a single digit from 0 to 3, so the last character differs.
        std::string key = RandomString(rng) + std::to_string(i);
        Node v = RandomNode(rng, depth + 1, flow);
        // Comments go on block entries only. A comment runs to the end of its line, so in a flow
        // mapping written on one line it would swallow the entries after it.
        if (!flow && coin()) v.comments().line = RandomComment(rng);
        Node& slot = n.Append(Node::String(key), std::move(v));
        (void)slot;
        if (!flow && coin())
          n.pairs().back().key.comments().head.push_back({RandomComment(rng), 0});
      }
      break;
    }
    default: {
      bool flow = in_flow || coin();
      n = Node::Sequence(flow);
      int count = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int i = 0; i < count; ++i) n.Push(RandomNode(rng, depth + 1, flow));
      break;
    }
  }
  return n;
}

TEST(YamlProperty, TreesBuiltByCodeReadBackAsThemselves) {
  std::mt19937 rng(Seed(20240601));
  for (int iter = 0; iter < 3000 * Scale(); ++iter) {
    Document doc;
    doc.root = RandomNode(rng, 0, false);
    std::string text = Emit(doc);
    auto back = Parse(text);
    ASSERT_TRUE(back.ok()) << "iteration " << iter << ":\n"
                           << text << "\n"
                           << back.error().Message();
    // Reading back no root at all is accepted only when the built root was a null with empty text;
    // any other lost root fails here.
    ASSERT_TRUE(back->root.has_value() || (doc.root->IsNull() && doc.root->text().empty())) << text;
    if (back->root) {
      ASSERT_TRUE(SameValue(*doc.root, *back->root)) << "iteration " << iter << ":\n"
                                                     << text << "reads back as\n"
                                                     << Emit(*back);
    }
    // Comparing the texts goes further than comparing the data: a comment dropped or moved by the
    // reader would show up as a different second write.
    ASSERT_EQ(Emit(*back), text) << "iteration " << iter;
  }
}

// Hand-written seeds that the mutator bends into odd shapes.
const char* const kSeeds[] = {
    "# head\n\na: 1 # c\nb:\n    c: \"x\"\n    d: 'y'\n    e:\n    f: [1, {g: h}]\n"
    "l:\n    - one\n    - k: v\n      m: n\ns: |\n    line1\n\n    line2\nt: !!str 5\n"
    "z: &anc q\nw: *anc\n# end\n",
    "two:\n  spaces:\n    deep: true\n  list:\n  - a\n  - b\n",
    "folded: >-\n    some folded\n    text\nkeep: |+\n    kept\n\nnext: 1\n",
    "layout: {\n    \"lines\": [\"a\", \"b\"]\n  }\nafter: 2\n",
    "- a\n- b: 1\n  c: [x, y]\n- - nested\n  - 'q'\n",
    "plain multi\n  line scalar\n",
    "\"quoted\nmulti\"\n",
    "k: v # c\n? complex\n: value\n",
};

// Applies one to four random edits, each working on the result of the one before. The outcome need
// not be valid YAML; the callers skip what the reader refuses.
std::string Mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 5);
  int count = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < count; ++i) {
    // The range 0 to size - 1 would wrap around for an empty string, and earlier erasures can
    // empty it, so position 0 is used then.
    size_t pos = s.empty() ? 0 : std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
    switch (op(rng)) {
      case 0:
        if (!s.empty()) s.erase(pos, 1);
        break;
      case 1:
        s.insert(pos,
                 kPieces[std::uniform_int_distribution<size_t>(0, std::size(kPieces) - 1)(rng)]);
        break;
      case 2: {  // duplicate a line
        size_t b = s.rfind('\n', pos);
        b = b == std::string::npos ? 0 : b + 1;
        size_t e = s.find('\n', pos);
        // With "a\nb\n" and pos 2, b is 2 and e is 3, so "b\n" is inserted again before itself. If
        // pos is on a line break, b is e + 1 and the copied length is 0, so nothing changes; a
        // last line without a break is left alone too.
        if (e != std::string::npos) s.insert(b, s.substr(b, e - b + 1));
        break;
      }
      case 3:
        s.insert(pos, " ");
        break;
      case 4:
        // No blank is put before the "#", so in the middle of a word it becomes part of the text
        // instead of starting a comment.
        s.insert(pos, RandomComment(rng));
        break;
      default:
        if (!s.empty()) s[pos] = "ab: -#'\"\n{}[],"[std::uniform_int_distribution<int>(0, 14)(rng)];
    }
  }
  return s;
}

// Tells whether some line holds nothing but a block scalar header after any indentation and "-",
// "?" or ":" indicators. For "- |+ # c" the comment is cut, the scan stops at "|" and only header
// characters follow, so it matches; "s: |" does not, because the scan stops at "s".
bool HasHeaderOnItsOwnLine(const std::string& text) {
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find_first_of("\r\n", p);
    std::string line = text.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
    size_t hash = line.find(" #");
    if (hash != std::string::npos) line.resize(hash);
    size_t b = line.find_first_not_of(" \t-?:");
    if (b != std::string::npos && (line[b] == '|' || line[b] == '>') &&
        line.find_first_not_of("|>+-0123456789 \t", b) == std::string::npos)
      return true;
    if (nl == std::string::npos) break;
    p = nl + 1;
  }
  return false;
}

TEST(YamlProperty, WhatTheReaderAcceptsIsWrittenBackFaithfully) {
  std::mt19937 rng(Seed(7));
  int accepted = 0;
  for (int iter = 0; iter < 6000 * Scale(); ++iter) {
    std::string text = Mutate(kSeeds[iter % std::size(kSeeds)], rng);
    // libfyaml 0.7 misreads a block scalar whose "|" or ">" header stands
    // on a line of its own (it drops content characters); such texts say
    // nothing about the emitter.
    if (HasHeaderOnItsOwnLine(text)) continue;
    auto doc = Parse(text);
    // A refused input is no failure, since mutation often breaks the syntax; the count of accepted
    // ones is checked after the loop.
    if (!doc.ok()) continue;
    ++accepted;
    std::string out = Emit(*doc);
    auto back = Parse(out);
    ASSERT_TRUE(back.ok()) << "input:\n"
                           << ::testing::PrintToString(text) << "\nwritten:\n"
                           << ::testing::PrintToString(out) << "\n"
                           << back.error().Message();
    ASSERT_EQ(doc->root.has_value(), back->root.has_value()) << text << "\n---\n" << out;
    if (doc->root) {
      ASSERT_TRUE(SameValue(*doc->root, *back->root))
          << "input:\n"
          << ::testing::PrintToString(text) << "\nwritten:\n"
          << ::testing::PrintToString(out);
    }
    // The first write may differ from the mutated input, but from then on the text must be stable,
    // so the comparison is with out and not with text.
    ASSERT_EQ(Emit(*back), out) << "input:\n" << ::testing::PrintToString(text);
  }
  // Without this floor the test would pass even if the reader refused every input and the loop
  // checked nothing.
  EXPECT_GT(accepted, 1000) << "the mutator should keep many inputs valid";
}

TEST(YamlProperty, EditsReadBackAsTheIntendedDocument) {
  std::mt19937 rng(Seed(99));
  for (int iter = 0; iter < 3000 * Scale(); ++iter) {
    std::string text = Mutate(kSeeds[iter % std::size(kSeeds)], rng);
    if (HasHeaderOnItsOwnLine(text)) continue;
    auto doc = Parse(text);
    if (!doc.ok() || !doc->root || !doc->root->IsMapping()) continue;
    // The intended document: the same data with one entry set or erased.
    Node want = *doc->root;
    Node* target = &*doc->root;
    Node* want_target = &want;
    // Walk down a random chain of mapping values.
    while (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
      std::vector<size_t> maps;
      for (size_t i = 0; i < target->pairs().size(); ++i)
        if (target->pairs()[i].value.IsMapping() && target->pairs()[i].key.IsScalar())
          maps.push_back(i);
      if (maps.empty()) break;
      size_t pick = maps[std::uniform_int_distribution<size_t>(0, maps.size() - 1)(rng)];
      // The two pointers descend in step by the same index. They point into the pair lists of
      // their parents, so nothing may be added or erased until the walk is over.
      target = &target->pairs()[pick].value;
      want_target = &want_target->pairs()[pick].value;
    }
    // About one case in four erases; an empty mapping has nothing to erase and takes the Set
    // branch instead.
    bool erase = std::uniform_int_distribution<int>(0, 3)(rng) == 0 && !target->pairs().empty();
    if (erase) {
      size_t pick = std::uniform_int_distribution<size_t>(0, target->pairs().size() - 1)(rng);
      // Erase finds an entry by its key's text, which a collection used as a key cannot supply.
      if (!target->pairs()[pick].key.IsScalar()) continue;
      std::string key = target->pairs()[pick].key.text();
      target->Erase(key);
      want_target->Erase(key);
    } else {
      std::string key = RandomString(rng);
      // Starting at depth 2 keeps the new value small, with collections at two levels at most.
      // Passing the target's flow flag keeps a block value out of a flow mapping.
      Node value = RandomNode(rng, 2, target->flow());
      target->Set(key, value);
      // Both trees take the same call, but only the parsed document is written out; want stays in
      // memory as the data that the written text must read back as.
      want_target->Set(key, value);
    }
    std::string out = Emit(*doc);
    auto back = Parse(out);
    ASSERT_TRUE(back.ok()) << "input:\n"
                           << ::testing::PrintToString(text) << "\nwritten:\n"
                           << ::testing::PrintToString(out) << "\n"
                           << back.error().Message();
    ASSERT_TRUE(back->root.has_value()) << out;
    ASSERT_TRUE(SameValue(want, *back->root)) << "input:\n"
                                              << ::testing::PrintToString(text) << "\nwritten:\n"
                                              << ::testing::PrintToString(out);
  }
}

}  // namespace
}  // namespace zv::yamlx
