// Session summaries and the listings of a project's sessions.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/listing.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "insight/sessions/cache.h"
#include "insight/sessions/fileresponses.h"
#include "insight/sessions/jsonscan.h"
#include "insight/sessions/sessions.h"
#include "insight/sessions/summaryline.h"

namespace zv::sessions {

// Per-line tests of a member against a word go through TextIs
// (summaryline.h), which compares in line.
namespace {

constexpr size_t kPreviewBytes = 128;
// kSummaryBlockBytes (model.h): the buffer, one a thread, is made of few
// pages, each a fault when first written (inside read, where it waits
// whenever another thread changes the address space). Larger blocks made
// the listing slower (bench corpus: 1 MiB and 128 KiB about 10% and 4% over
// 64 KiB; 32 KiB the same time for 2% more work).
// Transcripts are summarised on the project's pool (base/parallel), one
// file per call, as many at once as the machine has hardware threads.
size_t ListThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

bool IsSpaceRE(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Every name between <command-name> tags, without a leading "/".
// Formerly commandNamesInText.
std::vector<std::string> CommandNamesInText(std::string_view text) {
  static constexpr std::string_view kOpen = "<command-name>";
  static constexpr std::string_view kClose = "</command-name>";
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find(kOpen, at)) != std::string_view::npos) {
    size_t i = at + kOpen.size();
    at += 1;
    while (i < text.size() && IsSpaceRE(text[i])) ++i;
    if (i < text.size() && text[i] == '/') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != '<' && !IsSpaceRE(text[i])) ++i;
    if (i == start) continue;
    size_t end = i;
    while (i < text.size() && IsSpaceRE(text[i])) ++i;
    if (text.substr(i, kClose.size()) != kClose) continue;
    out.emplace_back(text.substr(start, end - start));
    at = i + kClose.size();
  }
  return out;
}

struct SubagentAccumulator {
  std::string current_type;
  std::string current_id;
  std::vector<std::string> order;
  std::map<std::string, SubagentInvocation> by_type;
  std::map<std::string, std::string> id_type;
  std::set<std::string> counted;

  // Formerly `type`.
  SubagentInvocation& ForType(const std::string& t) {
    auto it = by_type.find(t);
    if (it == by_type.end()) {
      order.push_back(t);
      it = by_type.emplace(t, SubagentInvocation{t, 0, {}}).first;
    }
    return it->second;
  }

  void See(const Message& m) {
    bool spawned = false;
    for (const ContentBlock& b : m.Content) {
      if (!TextIs(b.Type, "tool_use") || b.SubagentType.empty()) continue;
      ForType(b.SubagentType).Count++;
      current_type = b.SubagentType;
      current_id = b.ID;
      if (!b.ID.empty()) id_type[b.ID] = b.SubagentType;
      spawned = true;
    }
    if (m.IsSidechain) {
      ForType(current_type.empty() ? "unknown" : current_type).Usage += m.Usage;
      if (!current_id.empty()) counted.insert(current_id);
    } else if (!spawned) {
      current_type.clear();
      current_id.clear();
    }
  }
};

struct CommandAccumulator {
  std::vector<std::string> order;
  std::map<std::string, int> counts;

  void See(const Message& m) {
    if (m.IsSidechain) return;
    if (!TextIs(m.Role, "user") && !TextIs(m.Type, "user")) return;
    for (const ContentBlock& b : m.Content) {
      if (!TextIs(b.Type, "text")) continue;
      for (std::string& name : CommandNamesInText(b.Text)) {
        if (name.empty()) continue;
        if (counts[name]++ == 0) order.push_back(name);
      }
    }
  }
};

struct SubagentMeta {
  std::string agent_type;
  std::string tool_use_id;
};

// Formerly readSubagentMeta.
SubagentMeta ReadSubagentMeta(const std::string& path) {
  SubagentMeta meta;
  auto data = fsutil::ReadFile(path);
  if (!data.ok() || data->size() > (1u << 20)) return meta;
  auto whole = jsonscan::Whole(*data);
  if (!whole.ok() || whole->kind != jsonscan::Kind::Object) return meta;
  SubagentMeta read;
  bool ok = true;
  jsonscan::Members(*whole, [&](std::string_view key, const jsonscan::Raw& v) {
    if (key != "agentType" && key != "toolUseId") return true;
    if (v.kind == jsonscan::Kind::Null) return true;
    if (v.kind != jsonscan::Kind::String) {
      ok = false;
      return false;
    }
    (key == "agentType" ? read.agent_type : read.tool_use_id) = jsonscan::String(v);
    return true;
  });
  return ok ? read : meta;
}

// The tokens of one subagent file, each response once, and none of those
// the main transcript already counted (a replay of the parent's lines).
// Formerly sumSubagentFileUsage.
Usage SumSubagentFileUsage(const std::string& path, const ResponseOnce& main,
                           std::vector<BadTokenLines>* bad) {
  Usage sum;
  int64_t bad_lines = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sum;
  BlockLineReader reader(fd);
  ResponseOnce own;
  Message m;
  while (true) {
    auto line = reader.Next();
    if (!line.ok()) break;
    std::string_view t = TrimNewline(line->text);
    if (!line->too_long && !t.empty() && t.size() <= kMaxLineBytes) {
      Error err = ParseSummaryLine(t, SummaryTexts{false, false}, &m);
      if (!err) {
        std::string key = ResponseOnce::Key(m);
        bool replay = (!key.empty() && main.Seen(key)) ||
                      (!m.MessageID.empty() && main.SeenMessageID(m.MessageID));
        if (!replay && !own.Fold(m)) sum += m.Usage;
      } else if (errors::Is(err, ErrBadTokenCount())) {
        ++bad_lines;
      }
    }
    if (line->eof) break;
  }
  ::close(fd);
  if (bad_lines > 0) bad->push_back({path, bad_lines});
  return sum;
}

// Formerly scanSubagentFiles.
void ScanSubagentFiles(const std::string& dir, SubagentAccumulator& acc, const FileResponses& kept,
                       std::chrono::system_clock::time_point cutoff, Usage* own,
                       std::vector<BadTokenLines>* bad, std::vector<LeftOutEntry>* left_out) {
  auto names = [&]() -> std::vector<std::string> {
    std::vector<std::string> out;
    // Most sessions have no subagent folder: one look says so, where the
    // listing would resolve every folder of the path first.
    if (auto look = fsutil::Stat(dir); !look.ok() || !look->IsDir()) return out;
    OtherEntries others;
    auto files = DirectRegularSourceFiles(dir, &others);
    if (!files.ok()) return out;
    for (LeftOutEntry& e : others.LeftOut)
      if (strutil::HasPrefix(pathx::Base(e.Path), "agent-")) left_out->push_back(std::move(e));
    for (const SourceFile& f : *files) {
      if (!strutil::HasPrefix(f.Name, "agent-") || !strutil::HasSuffix(f.Name, ".jsonl")) continue;
      if (cutoff.time_since_epoch().count() != 0 && f.Info.mtime < cutoff) continue;
      out.push_back(f.Name);
    }
    return out;
  }();
  if (names.empty()) return;
  const ResponseOnce main = kept.Once();
  for (const std::string& name : names) {
    std::string base = name.substr(0, name.size() - 6);
    SubagentMeta meta = ReadSubagentMeta(pathx::Join({dir, base + ".meta.json"}));
    std::string type = meta.agent_type.empty() ? "unknown" : meta.agent_type;
    bool counted = false;
    if (!meta.tool_use_id.empty()) {
      auto it = acc.id_type.find(meta.tool_use_id);
      if (it != acc.id_type.end()) {
        type = it->second;
        counted = acc.counted.count(meta.tool_use_id) != 0;
      }
    }
    SubagentInvocation& inv = acc.ForType(type);
    if (!counted) {
      Usage file = SumSubagentFileUsage(pathx::Join({dir, name}), main, bad);
      inv.Usage += file;
      *own += file;
    }
  }
}

// Formerly `durationMs`.
int64_t DurationMillis(const std::string& start, const std::string& end) {
  if (start.empty() || end.empty()) return 0;
  auto a = timefmt::ParseRFC3339(start);
  auto b = timefmt::ParseRFC3339(end);
  if (!a.ok() || !b.ok() || !(*b > *a)) return 0;
  return SpanMs(*a, *b);
}

bool ZeroTime(std::chrono::system_clock::time_point t) { return t.time_since_epoch().count() == 0; }

}  // namespace

int64_t SpanMs(std::chrono::system_clock::time_point from,
               std::chrono::system_clock::time_point to) {
  using std::chrono::system_clock;
  system_clock::rep span = 0;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(),
                             &span))
    span = to > from ? std::numeric_limits<system_clock::rep>::max()
                     : std::numeric_limits<system_clock::rep>::min();
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::duration(span)).count();
}

int64_t UnixNano(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string UnixNanoRFC3339(int64_t ns) {
  if (ns == 0) return "";
  return timefmt::FormatRFC3339Nano(
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns))));
}

SessionMetadata MetadataOf(const Summary& s) {
  SessionMetadata m;
  m.ID = s.ID;
  m.ProjectID = s.ProjectID;
  m.Source = s.Source;
  m.StartedAt = s.StartedAt;
  m.EndedAt = s.EndedAt;
  m.MessageCount = s.MessageCount;
  m.DurationMs = s.DurationMs;
  m.Usage = s.Usage;
  m.ToolCalls = s.ToolCalls;
  m.SkillsUsed = s.SkillsUsed;
  m.SubagentSpawns = s.SubagentSpawns;
  return m;
}

SessionContent ContentOf(const Summary& s) {
  return SessionContent{s.Title,      s.Model,     s.LastMessagePreview, s.SizeBytes,
                        s.ModifiedAt, s.Subagents, s.Commands,           s.SubagentFileUsage};
}

Summary Join(const SessionMetadata& m, const SessionContent& c) {
  Summary s;
  s.ID = m.ID;
  s.ProjectID = m.ProjectID;
  s.Title = c.Title;
  s.Source = m.Source;
  s.StartedAt = m.StartedAt;
  s.EndedAt = m.EndedAt;
  s.MessageCount = m.MessageCount;
  s.Model = c.Model;
  s.DurationMs = m.DurationMs;
  s.LastMessagePreview = c.LastMessagePreview;
  s.SizeBytes = c.SizeBytes;
  s.ModifiedAt = c.ModifiedAt;
  s.Usage = m.Usage;
  s.ToolCalls = m.ToolCalls;
  s.SkillsUsed = m.SkillsUsed;
  s.SubagentSpawns = m.SubagentSpawns;
  s.Subagents = c.Subagents;
  s.Commands = c.Commands;
  s.SubagentFileUsage = c.SubagentFileUsage;
  return s;
}

std::string ProviderForModel(std::string_view model) {
  std::string m = strutil::ToLower(model);
  if (strutil::Contains(m, "claude")) return "anthropic";
  if (strutil::Contains(m, "gpt-oss")) return "unknown";
  if (strutil::Contains(m, "gpt") || strutil::Contains(m, "o3") || strutil::Contains(m, "o4"))
    return "openai";
  return "unknown";
}

void ApplySummaryMetrics(Summary& s, const Message& m) {
  if (TextIs(m.Type, "token_count")) {
    if (!m.Usage.IsZero()) s.Usage = m.Usage;
    return;
  }
  s.Usage += m.Usage;
  auto invoke = [&](const std::string& name) {
    s.ToolCalls++;
    if (TextIs(name, "Skill")) s.SkillsUsed++;
    if (TextIs(name, "Task") || TextIs(name, "Agent") || strutil::HasPrefix(name, "agent_")) s.SubagentSpawns++;
  };
  bool has_block = false;
  for (const ContentBlock& b : m.Content)
    if (TextIs(b.Type, "tool_use")) has_block = true;
  if (TextIs(m.Type, "tool_use") && !has_block) invoke(m.ToolName);
  for (const ContentBlock& b : m.Content)
    if (TextIs(b.Type, "tool_use")) invoke(b.Name);
}

BuiltSummary BuildSummary(const std::string& path, const std::string& id,
                          const std::string& project_id, const fsutil::FileInfo& info,
                          const BuildOptions& opts) {
  BuiltSummary out;
  out.Path = path;
  Summary& s = out.S;
  s.ID = id;
  s.ProjectID = project_id;
  s.SizeBytes = info.size;
  s.ModifiedAt = UnixNanoRFC3339(UnixNano(info.mtime));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  BlockLineReader reader(fd, kSummaryBlockBytes);
  CodexTotals codex;
  // The file's responses go to the thread's own lists, kept from file to
  // file, and are copied out at their size at the end: lists grown for each
  // file would leave every step of their growth behind, memory faulted in
  // for nothing and the heap grown for it.
  thread_local std::vector<CountedResponse> kept;
  thread_local std::string kept_keys;
  kept.clear();
  kept_keys.clear();
  FileResponses once(&kept, &kept_keys);
  SubagentAccumulator subagents;
  CommandAccumulator commands;
  int64_t bad_lines = 0;
  Message m;  // one for every line, so its buffers are reused
  const SummaryTexts texts{opts.Previews, true};
  // The structural pass's bits, kept from line to line while the scan
  // takes them (their list is the thread's, grown once).
  thread_local AheadBits bits;
  bits.Reset();
  // What a line read whole gives the summary.
  auto take = [&] {
    codex.Apply(m);
    once.Fold(m);
    if (s.StartedAt.empty() && !m.Timestamp.empty()) s.StartedAt = m.Timestamp;
    if (!m.Timestamp.empty()) s.EndedAt = m.Timestamp;
    if (s.Model.empty() && !m.Model.empty()) s.Model = m.Model;
    ApplySummaryMetrics(s, m);
    subagents.See(m);
    commands.See(m);
    for (const ContentBlock& b : m.Content) {
      if (!TextIs(b.Type, "text") || b.Text.empty()) continue;
      // Into the summary's own strings: a copy for every line would be an
      // allocation and a free for every line.
      const std::string_view preview = CutUTF8(b.Text, kPreviewBytes);
      if (s.Title.empty() && (TextIs(m.Role, "user") || TextIs(m.Type, "user"))) s.Title.assign(preview);
      s.LastMessagePreview.assign(preview);
      break;
    }
  };
  while (true) {
    // A line of the usual shape is scanned where it lies in the reader's
    // buffer, its end found by the scan; any other goes the reader's way.
    const std::string_view ahead = reader.Ahead();
    size_t used = 0;
    if (!ahead.empty() && ahead[0] == '{' &&
        ParseSummaryLineAhead(ahead, reader.Ended(), texts, &m, &used, &bits)) {
      reader.Take(used);
      s.MessageCount++;
      take();
      continue;
    }
    bits.Reset();  // the reader may move its bytes
    auto line = reader.Next();
    if (!line.ok()) break;
    std::string_view t = TrimNewline(line->text);
    if (!line->too_long && !t.empty() && t.size() <= kMaxLineBytes) {
      s.MessageCount++;
      Error parse_err = ParseSummaryLine(t, texts, &m);
      if (!parse_err) {
        take();
      } else if (errors::Is(parse_err, ErrBadTokenCount())) {
        ++bad_lines;
      }
    }
    if (line->eof) break;
  }
  ::close(fd);
  if (bad_lines > 0) out.BadLines.push_back({path, bad_lines});
  if (opts.ScanSubagents) {
    std::string dir = pathx::Join({pathx::Dir(path), id, "subagents"});
    ScanSubagentFiles(dir, subagents, once, opts.SubagentCutoff, &s.SubagentFileUsage,
                      &out.BadLines, &out.LeftOut);
  }
  for (const std::string& t : subagents.order) s.Subagents.push_back(subagents.by_type[t]);
  for (const std::string& n : commands.order) s.Commands.push_back({n, commands.counts[n]});
  s.DurationMs = DurationMillis(s.StartedAt, s.EndedAt);
  out.Responses.assign(kept.begin(), kept.end());
  out.ResponseKeys.assign(kept_keys);
  return out;
}

std::vector<size_t> OnceOrder(size_t n, const std::function<std::string_view(size_t)>& started,
                              const std::function<std::string_view(size_t)>& path) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    std::string_view x = started(a), y = started(b);
    // A session without a start sorts last: it cannot be the original.
    if (x.empty() != y.empty()) return !x.empty();
    if (x != y) return x < y;
    return path(a) < path(b);
  });
  return order;
}

namespace {
// The keys of the count-once merge that are worth a helper thread.
constexpr size_t kKeysPerThread = 65536;
}  // namespace

namespace {
uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
uint64_t LoadHalf(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Spreads every bit of x over the whole word (the finaliser of MurmurHash3).
uint64_t MixBits(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}
}  // namespace

uint64_t ResponseKeyHash(std::string_view key) {
  // A word at a time: a byte at a time was a multiply for each byte of
  // every key of every transcript. The last word reaches back over the one
  // before, so a key's bytes are each read once or twice and never past
  // its end; the length goes in first, so keys that overlap so differ.
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = MixBits(n ^ 0x243f6a8885a308d3ull);
  auto take = [&](uint64_t w) {
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  };
  if (n >= 8) {
    for (; n > 8; p += 8, n -= 8) take(LoadWord(p));
    take(LoadWord(p + n - 8));
  } else if (n >= 4) {
    take(LoadHalf(p) << 32 | LoadHalf(p + n - 4));
  } else if (n > 0) {
    take(static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
         static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
         static_cast<unsigned char>(p[n - 1]));
  }
  return MixBits(h);
}

namespace {

// One shard's keys of the count-once merge: open addressing over the held
// responses, each slot with its key's hash, so that a probe reads a held
// response only when the hashes agree.
class KeyTable {
 public:
  KeyTable(size_t expected, size_t shards) : shards_(shards) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
  }

  // True when r's key (r of the list whose keys are `keys`) is new (and
  // now held), false when held already. r itself is read only when the
  // hashes agree.
  bool Insert(const CountedResponse& r, const std::string& keys, uint64_t h) {
    if (2 * (held_ + 1) > slots_.size()) Grow();
    size_t at = SlotOf(h);
    while (const CountedResponse* held = slots_[at].r) {
      if (slots_[at].h == h && KeyOf(*held, *slots_[at].keys) == KeyOf(r, keys)) return false;
      at = (at + 1) & (slots_.size() - 1);
    }
    slots_[at] = Slot{h, &r, &keys};
    ++held_;
    return true;
  }

 private:
  struct Slot {
    uint64_t h = 0;
    const CountedResponse* r = nullptr;  // null when free
    const std::string* keys = nullptr;
  };

  // The bits that chose the shard are the same in every key of it.
  // Formerly `slot`.
  size_t SlotOf(uint64_t h) const { return static_cast<size_t>(h / shards_) & (slots_.size() - 1); }

  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& e : old) {
      if (e.r == nullptr) continue;
      size_t at = SlotOf(e.h);
      while (slots_[at].r != nullptr) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = e;
    }
  }

  size_t shards_;
  size_t held_ = 0;
  std::vector<Slot> slots_;
};

}  // namespace

namespace {

void CountOnce(const std::vector<BuiltSummary*>& built) {
  // The summaries whose keys another may hold; the others keep theirs.
  std::vector<BuiltSummary*> in;
  for (BuiltSummary* b : built)
    if (!b->KeysAlone) in.push_back(b);
  std::vector<size_t> order = OnceOrder(
      in.size(), [&](size_t i) -> std::string_view { return in[i]->S.StartedAt; },
      [&](size_t i) -> std::string_view { return in[i]->Path; });
  // The keys are split among the pool's threads by hash: each thread meets
  // its keys in the same file order, so it finds the same first holder of
  // each, and sums what the later holders must give back. A summary then
  // gives back all of it at once: its counts and the copies' are never
  // negative, so taking the sum (held at the bound) off once clamps where
  // taking each off in turn would.
  std::vector<size_t> first(in.size() + 1, 0);  // each summary's place in `by_shard`
  for (size_t i = 0; i < in.size(); ++i) first[i + 1] = first[i] + in[i]->Responses.size();
  const size_t total = first.back();
  const size_t shards = std::min<size_t>(ListThreads(), total / 1024 + 1);
  // Waking the pool costs more than the keys of a few resumed sessions take
  // on this thread: the shards then run here, one after another.
  const size_t threads = std::min(shards, total / kKeysPerThread + 1);
  // First each summary's responses are put in shard order (a counting sort
  // of their indexes), so that a shard reads only its own.
  // Their hashes go beside them: a shard then reads a response itself only
  // for a key it holds already.
  std::vector<uint32_t> by_shard(total);
  std::vector<uint64_t> hashes(total);
  std::vector<uint32_t> bounds(in.size() * (shards + 1));
  parallel::ForEach(in.size(), threads, [&](size_t i) {
    const std::vector<CountedResponse>& rs = in[i]->Responses;
    const std::string_view keys = in[i]->ResponseKeys;
    uint32_t* at = bounds.data() + i * (shards + 1);
    for (const CountedResponse& r : rs) ++at[HashOf(r, keys) % shards + 1];
    for (size_t k = 1; k <= shards; ++k) at[k] += at[k - 1];
    std::vector<uint32_t> next(at, at + shards);
    for (size_t j = 0; j < rs.size(); ++j) {
      const uint64_t h = HashOf(rs[j], keys);
      const size_t to = first[i] + next[h % shards]++;
      by_shard[to] = static_cast<uint32_t>(j);
      hashes[to] = h;
    }
  });
  std::vector<std::vector<Usage>> back(shards);
  parallel::ForEach(shards, threads, [&](size_t shard) {
    KeyTable table(total / shards + 1, shards);
    std::vector<Usage>& give = back[shard];
    give.assign(in.size(), Usage{});
    for (size_t i : order) {
      const uint32_t* at = bounds.data() + i * (shards + 1);
      for (size_t k = first[i] + at[shard]; k < first[i] + at[shard + 1]; ++k) {
        const CountedResponse& r = in[i]->Responses[by_shard[k]];
        if (!table.Insert(r, in[i]->ResponseKeys, hashes[k])) give[i] += r.Usage;
      }
    }
  });
  // The give-back is summed on the caller's thread: a few additions and two
  // frees per summary (its keys lie in one text) cost less than waking the
  // pool once more.
  for (size_t i = 0; i < in.size(); ++i) {
    Usage sum;
    for (const std::vector<Usage>& give : back) sum += give[i];
    if (!sum.IsZero()) in[i]->S.Usage = SubtractClamped(in[i]->S.Usage, sum);
  }
  for (BuiltSummary* b : built) {
    std::vector<CountedResponse>().swap(b->Responses);
    std::string().swap(b->ResponseKeys);
  }
}

}  // namespace

void CountResponsesOnce(std::vector<BuiltSummary>& built) {
  std::vector<BuiltSummary*> all;
  all.reserve(built.size());
  for (BuiltSummary& b : built) all.push_back(&b);
  CountOnce(all);
}

void CountResponsesOnce(std::vector<std::vector<BuiltSummary>>& lists) {
  std::vector<BuiltSummary*> all;
  for (std::vector<BuiltSummary>& list : lists)
    for (BuiltSummary& b : list) all.push_back(&b);
  CountOnce(all);
}

Result<std::vector<projectregistry::Entry>> ResolveProjects(const ctx::Context& ctx,
                                                            std::string_view home,
                                                            const std::vector<std::string>& names,
                                                            std::string_view what) {
  if (names.empty()) return projectregistry::ListFrom(ctx, home);
  std::vector<projectregistry::Entry> out;
  for (const std::string& n : names) {
    auto e = projectregistry::GetByNameFrom(ctx, home, n);
    if (!e.ok()) return Errorf("{} project {}: {}", what, n, e.error());
    out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

namespace {
bool Newer(const Summary& a, const Summary& b) {
  if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
  return a.ID > b.ID;
}
}  // namespace

void SortNewestFirst(std::vector<Summary>& list) { std::sort(list.begin(), list.end(), Newer); }

std::vector<size_t> NewestFirstOrder(const std::vector<BuiltSummary>& list) {
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return Newer(list[a].S, list[b].S); });
  return order;
}

namespace {

// One transcript to read: the file lies in the listing it came from,
// which outlives the reading.
struct Task {
  const SourceFile* file;
  std::string_view id;      // the file's name without .jsonl
  std::string_view source;  // a runtime's id
  // False when the listing saw no folder of the session's name beside it,
  // so there are no subagent files to look for.
  bool session_folder = true;
};

// The build options for one task's file.
BuildOptions BuildFor(const Task& t, const BuildOptions& opts) {
  BuildOptions o = opts;
  if (!t.session_folder) o.ScanSubagents = false;
  return o;
}

// The summary of one file, through the cache when there is one.
// Formerly summaryForIdentity.
BuiltSummary SummaryForIdentity(const Task& t, const std::string& project_id,
                                const ListOptions& opts,
                                const std::optional<CacheIdentity>& identity) {
  if (opts.Cache != nullptr && identity) {
    if (auto hit = opts.Cache->Lookup(t.file->Path, *identity, opts.MetricsOnly)) {
      hit->S.ID = std::string(t.id);
      hit->S.ProjectID = project_id;
      hit->Path = t.file->Path;
      return std::move(*hit);
    }
  }
  BuiltSummary b =
      BuildSummary(t.file->Path, std::string(t.id), project_id, t.file->Info, BuildFor(t, opts.Build));
  if (opts.Cache != nullptr && identity) {
    auto again = CacheIdentityFor(t.file->Path, &t.file->Info);
    if (again && *again == *identity) opts.Cache->Store(t.file->Path, *identity, b);
  }
  return b;
}

// The head lines' working folders of a Codex transcript, through the cache
// when there is one (with its identity for the summary's own lookup).
// Formerly `codexCwds`.
std::vector<std::string> CodexCwdsOf(const Task& t, const ListOptions& opts,
                                     std::optional<CacheIdentity>* identity) {
  if (opts.Cache != nullptr) {
    *identity = CacheIdentityFor(t.file->Path, &t.file->Info);
    if (*identity) {
      if (auto hit = opts.Cache->CodexCwds(t.file->Path, **identity)) return std::move(*hit);
      std::vector<std::string> cwds = CodexSessionCwds(t.file->Path);
      auto again = CacheIdentityFor(t.file->Path, &t.file->Info);
      if (again && *again == **identity) opts.Cache->StoreCodexCwds(t.file->Path, **identity, cwds);
      return cwds;
    }
  }
  return CodexSessionCwds(t.file->Path);
}

bool CodexBelongs(const std::vector<std::string>& cwds, std::string_view project_dir) {
  if (NormalizeCodexProjectDir(project_dir).empty()) return false;
  for (const std::string& c : cwds)
    if (SameCodexProjectDir(c, project_dir)) return true;
  return false;
}

uint64_t ListedBytes(const std::vector<Task>& tasks) {
  uint64_t n = 0;
  for (const Task& t : tasks) n += static_cast<uint64_t>(std::max<int64_t>(0, t.file->Info.size));
  return n;
}

bool Before(const fsutil::FileInfo& info, std::chrono::system_clock::time_point since) {
  return !ZeroTime(since) && info.mtime < since;
}

// The projects and folders to match that are worth a helper thread.
constexpr size_t kPairsPerThread = 4096;

// A project's Claude Code transcripts: its folder and its nested projects'
// folders, each path and each session id once. A folder the projects
// folder's listing missed is listed here, into spill.
// What the listing of each folder left out goes to left_out.
Error ClaudeTasks(std::string_view claude_home, ProjectFolders& folders,
                  std::string_view project_dir, const ListOptions& opts, std::vector<Task>* tasks,
                  std::deque<std::vector<SourceFile>>* spill, std::vector<LeftOutEntry>* left_out) {
  if (strutil::TrimSpace(claude_home).empty()) return {};
  std::unordered_set<std::string_view> paths, ids;
  for (const std::string& dir : folders.DirsIncludingNested(project_dir)) {
    const std::vector<SourceFile>* files = folders.Listed(dir);
    const OtherEntries* others = folders.Others(dir);
    if (files == nullptr) {
      OtherEntries spilled;
      auto listing = DirectRegularSourceFiles(dir, &spilled);
      if (!listing.ok()) {
        if (fsutil::IsNotExist(listing.error())) continue;
        return listing.error();
      }
      files = &spill->emplace_back(std::move(*listing));
      left_out->insert(left_out->end(), spilled.LeftOut.begin(), spilled.LeftOut.end());
    } else if (others != nullptr) {
      left_out->insert(left_out->end(), others->LeftOut.begin(), others->LeftOut.end());
    }
    for (const SourceFile& f : *files) {
      if (!strutil::HasSuffix(f.Name, ".jsonl") || !paths.insert(f.Path).second) continue;
      const std::string_view id = std::string_view(f.Name).substr(0, f.Name.size() - 6);
      if (ValidateSessionID(id) || !ids.insert(id).second) continue;
      if (Before(f.Info, opts.Since)) continue;
      const bool folder = others == nullptr || !others->Lacks(f, id);
      tasks->push_back({&f, id, runtimeinfo::kClaudeCode, folder});
    }
  }
  return {};
}

// Every Codex transcript under the root (listed into files); which project
// each belongs to is read from the file itself.
std::vector<Task> CodexTasks(std::string_view codex_root, const ListOptions& opts,
                             std::vector<SourceFile>* files) {
  std::vector<Task> tasks;
  if (codex_root.empty()) return tasks;
  auto listing = RecursiveRegularSourceFiles(codex_root, opts.LeftOut);
  if (!listing.ok()) return tasks;
  *files = std::move(*listing);
  for (const SourceFile& f : *files) {
    if (!strutil::HasSuffix(f.Name, ".jsonl")) continue;
    const std::string_view id = std::string_view(f.Name).substr(0, f.Name.size() - 6);
    if (ValidateSessionID(id) || Before(f.Info, opts.Since)) continue;
    tasks.push_back({&f, id, runtimeinfo::kCodex});
  }
  return tasks;
}

}  // namespace

Result<std::vector<std::vector<BuiltSummary>>> ListBuiltForProjects(
    std::string_view claude_home, std::string_view codex_root,
    const std::vector<ProjectRef>& projects, const ListOptions& opts) {
  // One listing and one parallel pass for every project: listing each on its
  // own would walk the Codex root and read every Codex transcript's head once
  // per project.
  ProjectFolders folders = ProjectFolders::Load(claude_home);
  // Each project's folders are listed on the pool; the first failure in
  // project order is the answer, as it would be one project after another.
  folders.ReadAll();
  std::vector<std::vector<Task>> listed(projects.size());
  std::vector<std::deque<std::vector<SourceFile>>> spill(projects.size());
  std::vector<Error> failed(projects.size());
  std::vector<std::vector<LeftOutEntry>> left_out(projects.size());
  // Which folders are each project's is a few string tests per project and
  // folder: a registry of tens of projects is sorted out on this thread
  // sooner than the pool would wake.
  const size_t pairs = projects.size() * folders.Count();
  parallel::ForEach(projects.size(), std::min(ListThreads(), pairs / kPairsPerThread + 1), [&](size_t p) {
    failed[p] = ClaudeTasks(claude_home, folders, projects[p].Dir, opts, &listed[p], &spill[p], &left_out[p]);
  });
  size_t count = 0;
  for (size_t p = 0; p < projects.size(); ++p) {
    if (failed[p]) return failed[p];
    count += listed[p].size();
  }
  if (opts.LeftOut != nullptr) {
    // A folder two projects list (a nested project's) is named once.
    std::set<std::string> named;
    for (const LeftOutEntry& e : *opts.LeftOut) named.insert(e.Path);
    for (std::vector<LeftOutEntry>& list : left_out)
      for (LeftOutEntry& e : list)
        if (named.insert(e.Path).second) opts.LeftOut->push_back(std::move(e));
  }
  std::vector<SourceFile> codex_files;
  std::vector<Task> codex = CodexTasks(codex_root, opts, &codex_files);
  std::vector<Task> tasks;
  std::vector<size_t> owner;
  tasks.reserve(count + codex.size());
  owner.reserve(count + codex.size());
  std::unordered_set<std::string_view> taken(count + codex.size());
  for (size_t p = 0; p < projects.size(); ++p) {
    for (const Task& t : listed[p]) {
      // A transcript two projects list (a nested project) is the first one's.
      if (!taken.insert(t.file->Path).second) continue;
      tasks.push_back(t);
      owner.push_back(p);
    }
  }
  const size_t claude_count = tasks.size();
  for (const Task& t : codex) {
    if (taken.count(t.file->Path)) continue;
    tasks.push_back(t);
    owner.push_back(projects.size());  // decided from its head lines below
  }
  std::vector<std::optional<BuiltSummary>> built(tasks.size());
  ListingKeys keys(ListedBytes(tasks), tasks.size());
  parallel::ForEach(tasks.size(), ListThreads(), [&](size_t i) {
    const Task& t = tasks[i];
    std::optional<CacheIdentity> identity;
    if (i >= claude_count) {
      std::vector<std::string> cwds = CodexCwdsOf(t, opts, &identity);
      size_t p = 0;
      while (p < projects.size() && !CodexBelongs(cwds, projects[p].Dir)) ++p;
      if (p == projects.size()) return;
      owner[i] = p;
    } else if (opts.Cache != nullptr) {
      identity = CacheIdentityFor(t.file->Path, &t.file->Info);
    }
    BuiltSummary& b = built[i].emplace(SummaryForIdentity(t, projects[owner[i]].ID, opts, identity));
    b.S.Source = t.source;
    keys.Note(i, b);
  });
  const std::vector<bool> alone = keys.Alone();
  std::vector<size_t> counts(projects.size(), 0);
  for (size_t i = 0; i < built.size(); ++i)
    if (built[i]) {
      built[i]->KeysAlone = alone[i];
      ++counts[owner[i]];
    }
  std::vector<std::vector<BuiltSummary>> out(projects.size());
  for (size_t p = 0; p < projects.size(); ++p) out[p].reserve(counts[p]);
  for (size_t i = 0; i < built.size(); ++i)
    if (built[i]) out[owner[i]].push_back(std::move(*built[i]));
  return out;
}

Result<std::vector<BuiltSummary>> ListBuilt(std::string_view claude_home,
                                            std::string_view codex_root,
                                            std::string_view project_dir,
                                            std::string_view project_id, const ListOptions& opts) {
  auto lists = ListBuiltForProjects(claude_home, codex_root,
                                    {ProjectRef{std::string(project_dir), std::string(project_id)}}, opts);
  if (!lists.ok()) return lists.error();
  return std::move((*lists)[0]);
}

namespace {
Result<std::vector<Summary>> Finish(Result<std::vector<BuiltSummary>> built) {
  if (!built.ok()) return built.error();
  CountResponsesOnce(*built);
  std::vector<Summary> out;
  out.reserve(built->size());
  for (BuiltSummary& b : *built) out.push_back(std::move(b.S));
  SortNewestFirst(out);
  return out;
}
}  // namespace

Result<std::vector<Summary>> ListSessions(const ctx::Context& ctx, std::string_view claude_home,
                                          std::string_view project_dir,
                                          std::string_view project_id) {
  SourceRoots roots = DefaultSourceRoots(claude_home);
  return ListSessionsFromRoots(ctx, roots.Claude, roots.Codex, project_dir, project_id);
}

Result<std::vector<Summary>> ListSessionsFromRoots(const ctx::Context&,
                                                   std::string_view claude_home,
                                                   std::string_view codex_root,
                                                   std::string_view project_dir,
                                                   std::string_view project_id) {
  return Finish(ListBuilt(claude_home, codex_root, project_dir, project_id, ListOptions{}));
}

Result<std::vector<Summary>> ListSessionsCached(const ctx::Context&, std::string_view claude_home,
                                                std::string_view project_dir,
                                                std::string_view project_id, SummaryCache* cache,
                                                std::chrono::system_clock::time_point since) {
  SourceRoots roots = DefaultSourceRoots(claude_home);
  ListOptions o;
  o.Cache = cache;
  o.Since = since;
  return Finish(ListBuilt(roots.Claude, roots.Codex, project_dir, project_id, o));
}

Result<std::vector<Summary>> ListSessionMetricsCached(
    const ctx::Context&, std::string_view claude_home, std::string_view project_dir,
    std::string_view project_id, SummaryCache* cache, std::chrono::system_clock::time_point since) {
  SourceRoots roots = DefaultSourceRoots(claude_home);
  ListOptions o;
  o.Cache = cache;
  o.Since = since;
  o.MetricsOnly = true;
  return Finish(ListBuilt(roots.Claude, roots.Codex, project_dir, project_id, o));
}

Result<std::vector<Summary>> ListSessionsForDimension(
    const ctx::Context&, std::string_view claude_home, std::string_view project_dir,
    std::string_view project_id, bool subagents, std::chrono::system_clock::time_point cutoff) {
  SourceRoots roots = DefaultSourceRoots(claude_home);
  ListOptions o;
  o.Build.ScanSubagents = subagents;
  o.Build.SubagentCutoff = cutoff;
  return Finish(ListBuilt(roots.Claude, roots.Codex, project_dir, project_id, o));
}

// ---- discovery ----

Result<std::vector<Discovered>> DiscoverProjects(const ctx::Context& ctx,
                                                 std::string_view claude_home) {
  return DiscoverProjectsLimit(ctx, claude_home, 100);
}

Result<std::vector<Discovered>> DiscoverProjectsLimit(const ctx::Context& ctx,
                                                      std::string_view claude_home, int limit) {
  std::vector<Discovered> out;
  if (strutil::TrimSpace(claude_home).empty() || limit <= 0) return out;
  auto root = CanonicalizeSourceRoot(pathx::Join({claude_home, "projects"}));
  if (!root.ok()) return out;
  struct Candidate {
    std::string slug, real;
    std::chrono::system_clock::time_point mtime;
  };
  std::vector<Candidate> cands;
  std::set<std::string> taken;
  std::vector<std::string> names;
  {
    // Listing failures give nothing, like a missing folder.
    auto listed = fsutil::ListDirNames(*root, {.by_name = true, .keep_partial = true});
    if (!listed.ok()) return out;
    names = std::move(*listed);
  }
  for (const std::string& n : names) {
    if (Error err = ctx.Err()) return err;
    char buf[PATH_MAX];
    std::string p = pathx::Join({*root, n});
    if (::realpath(p.c_str(), buf) == nullptr) continue;
    std::string real(buf);
    if (!IsPathWithinSourceRoot(*root, real) || real == *root) continue;
    auto info = fsutil::Stat(real);
    if (!info.ok() || !info->IsDir() || !taken.insert(real).second) continue;
    cands.push_back({n, real, info->mtime});
  }
  std::sort(cands.begin(), cands.end(),
            [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  if (cands.size() > static_cast<size_t>(limit)) cands.resize(static_cast<size_t>(limit));
  if (Error err = ctx.Err()) return err;
  // Each folder's newest transcript read on the pool, the answers kept in
  // the folders' order.
  std::vector<std::optional<std::string>> cwds(cands.size());
  parallel::ForEach(cands.size(), ListThreads(),
                    [&](size_t i) { cwds[i] = LatestTranscriptCwd(cands[i].real); });
  if (Error err = ctx.Err()) return err;
  for (size_t i = 0; i < cands.size(); ++i)
    if (cwds[i]) out.push_back({*cwds[i], cands[i].slug});
  return out;
}

Result<std::vector<FolderSessions>> ListSessionsInDirsForDimension(
    const ctx::Context& ctx, const std::vector<SessionFolder>& folders, bool subagents,
    std::chrono::system_clock::time_point since) {
  BuildOptions o;
  o.ScanSubagents = subagents;
  o.SubagentCutoff = since;
  o.Previews = false;  // read for the statistics, which show no title
  BuildOptions lone = o;
  lone.ScanSubagents = false;  // no folder of the session's name beside it
  // Each folder's transcripts, the folders listed on the pool.
  struct Folder {
    Result<std::vector<SourceFile>> Files = std::vector<SourceFile>{};
    OtherEntries Others;
    std::vector<std::pair<const SourceFile*, std::string>> Mine;
    std::vector<BuiltSummary> Built;
    std::unique_ptr<ListingKeys> Keys;
  };
  std::vector<Folder> in(folders.size());
  parallel::ForEach(folders.size(), ListThreads(), [&](size_t k) {
    if (strutil::TrimSpace(folders[k].Folder).empty()) return;
    Folder& f = in[k];
    f.Files = DirectRegularSourceFiles(folders[k].Folder, &f.Others);
    if (!f.Files.ok()) return;
    uint64_t bytes = 0;
    for (const SourceFile& file : *f.Files) {
      if (!strutil::HasSuffix(file.Name, ".jsonl")) continue;
      std::string id = file.Name.substr(0, file.Name.size() - 6);
      if (ValidateSessionID(id)) continue;
      bytes += static_cast<uint64_t>(std::max<int64_t>(0, file.Info.size));
      f.Mine.emplace_back(&file, std::move(id));
    }
    f.Built.resize(f.Mine.size());
    f.Keys = std::make_unique<ListingKeys>(bytes, f.Mine.size());
  });
  std::vector<FolderSessions> out(folders.size());
  // Every folder's transcripts read on one pass of the pool: a pass a
  // folder waited each time for its slowest transcript, and started its
  // threads again.
  std::vector<std::pair<size_t, size_t>> tasks;
  for (size_t k = 0; k < in.size(); ++k) {
    if (!in[k].Files.ok()) {
      if (fsutil::IsNotExist(in[k].Files.error())) continue;
      return in[k].Files.error();
    }
    out[k].LeftOut = in[k].Others.LeftOut;
    for (size_t i = 0; i < in[k].Mine.size(); ++i) tasks.emplace_back(k, i);
  }
  if (Error err = ctx.Err()) return err;
  parallel::ForEach(tasks.size(), ListThreads(), [&](size_t t) {
    auto [k, i] = tasks[t];
    Folder& f = in[k];
    const SourceFile& file = *f.Mine[i].first;
    BuiltSummary& b = f.Built[i];
    b = BuildSummary(file.Path, f.Mine[i].second, folders[k].ProjectDir, file.Info,
                     f.Others.Lacks(file, f.Mine[i].second) ? lone : o);
    b.S.Source = runtimeinfo::kClaudeCode;
    f.Keys->Note(i, b);
  });
  if (Error err = ctx.Err()) return err;
  // Then each folder on its own, as one folder is listed alone: its
  // responses counted once among its own transcripts.
  for (size_t k = 0; k < in.size(); ++k) {
    Folder& f = in[k];
    if (!f.Keys) continue;
    const std::vector<bool> alone = f.Keys->Alone();
    for (size_t i = 0; i < f.Built.size(); ++i) f.Built[i].KeysAlone = alone[i];
    CountResponsesOnce(f.Built);
    FolderSessions& r = out[k];
    for (BuiltSummary& b : f.Built) {
      r.Bad.insert(r.Bad.end(), b.BadLines.begin(), b.BadLines.end());
      r.LeftOut.insert(r.LeftOut.end(), b.LeftOut.begin(), b.LeftOut.end());
      r.Items.push_back(std::move(b.S));
    }
    SortNewestFirst(r.Items);
  }
  return out;
}

}  // namespace zv::sessions
