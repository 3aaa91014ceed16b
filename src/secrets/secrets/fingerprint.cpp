/*
 * Finds secrets in text by hashing windows of it and looking the digests up. The constructor sorts
 * the usable rows into groups by key and splits each group's lengths into those tested at every
 * position and those tested only where the prefix tag fits. Clusters slides over the text, hashes
 * the candidate windows and merges overlapping hits into spans. RedactCounted then copies the text
 * around those spans and puts a marker in place of each.
 */
#include "secrets/secrets/fingerprint.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strutil/strutil.h"
#include "secrets/secrets/forms.h"

namespace zv::secrets {
namespace {

// Turns 64 hex digits of either case, with outer whitespace trimmed, into 32 raw bytes. Each byte
// is built from two digits by shifting: "4f" gives 4, then (4 << 4) | 15 = 79. On a bad digit it
// returns false with out partly filled, so out must not be used after a failure.
bool DecodeHex32(std::string_view hex, std::string* out) {
  hex = strutil::TrimSpace(hex);
  if (hex.size() != 64) return false;
  out->assign(32, '\0');
  for (size_t i = 0; i < 64; ++i) {
    char c = hex[i];
    int d = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return false;
    (*out)[i / 2] = static_cast<char>(((*out)[i / 2] << 4) | d);
  }
  return true;
}

// HMAC-SHA-256 with the key's pads hashed once; each digest copies the two
// prepared states.
class Hasher {
 public:
  explicit Hasher(const std::string* key) {
    // With no key the three contexts stay null, which is how Digest knows to take plain SHA-256.
    if (!key) return;
    unsigned char ipad[64], opad[64];
    std::memset(ipad, 0x36, 64);
    std::memset(opad, 0x5c, 64);
    for (size_t i = 0; i < key->size() && i < 64; ++i) {
      ipad[i] ^= static_cast<unsigned char>((*key)[i]);
      opad[i] ^= static_cast<unsigned char>((*key)[i]);
    }
    inner_ = EVP_MD_CTX_new();
    outer_ = EVP_MD_CTX_new();
    work_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(inner_, EVP_sha256(), nullptr);
    EVP_DigestUpdate(inner_, ipad, 64);
    EVP_DigestInit_ex(outer_, EVP_sha256(), nullptr);
    EVP_DigestUpdate(outer_, opad, 64);
  }
  ~Hasher() {
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    EVP_MD_CTX_free(work_);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // For a keyed group, computes hash(opad, hash(ipad, data)) by copying the prepared states, which
  // stay unchanged for the next window. work_ is overwritten on each keyed call, so one Hasher
  // must not be shared between threads; Clusters builds its own set per call.
  void Digest(const unsigned char* p, size_t n, std::string* out) {
    unsigned char d[32];
    unsigned len = 0;
    if (!inner_) {
      SHA256(p, n, d);
    } else {
      EVP_MD_CTX_copy_ex(work_, inner_);
      EVP_DigestUpdate(work_, p, n);
      EVP_DigestFinal_ex(work_, d, &len);
      EVP_MD_CTX_copy_ex(work_, outer_);
      EVP_DigestUpdate(work_, d, 32);
      EVP_DigestFinal_ex(work_, d, &len);
    }
    out->assign(reinterpret_cast<char*>(d), 32);
  }

 private:
  EVP_MD_CTX* inner_ = nullptr;
  EVP_MD_CTX* outer_ = nullptr;
  EVP_MD_CTX* work_ = nullptr;
};

struct Match {
  size_t start = 0, end = 0;
  int64_t size = 0;
  std::string name;
};

}  // namespace

FingerprintRedactor::FingerprintRedactor(const std::vector<RedactionFingerprint>& rows) {
  // Lengths collected per group while the rows are read; the sets drop duplicates and keep them in
  // order. build[g] belongs to groups_[g], so both vectors must grow together.
  struct Building {
    std::set<int64_t> untagged;
    std::map<uint16_t, std::set<int64_t>> tagged;
  };
  std::vector<Building> build;
  std::set<int64_t> lengths;
  for (const RedactionFingerprint& r : rows) {
    if (!r.Usable()) continue;
    std::string digest;
    if (!DecodeHex32(r.HMAC.empty() ? r.SHA256 : r.HMAC, &digest)) continue;
    // A row with an HMAC is matched by that under its key, even if it also has a SHA-256; rows
    // without one share the group with no key.
    ManifestKeyRef key = r.HMAC.empty() ? nullptr : r.Key;
    size_t g = 0;
    while (g < groups_.size() && groups_[g].key != key) ++g;
    if (g == groups_.size()) {
      groups_.push_back(Group{key, {}, {}, {}, {}});
      build.emplace_back();
    }
    // A digest seen twice in a group keeps the name of its first row and is counted once.
    if (groups_[g].by_hash.emplace(digest, r.Name).second) ++count_;
    lengths.insert(r.ValueLen);
    if (auto tag = ParsePrefixTag(r.PrefixTag, r.ValueLen))
      build[g].tagged[*tag].insert(r.ValueLen);
    else
      build[g].untagged.insert(r.ValueLen);
  }
  for (size_t g = 0; g < groups_.size(); ++g) {
    Group& grp = groups_[g];
    grp.untagged.assign(build[g].untagged.begin(), build[g].untagged.end());
    for (auto& [tag, lens] : build[g].tagged) {
      std::vector<int64_t> left;
      // A length that some row needs tested at every position is already covered there; keeping it
      // under a tag as well would hash the same window twice.
      for (int64_t l : lens)
        if (!build[g].untagged.count(l)) left.push_back(l);
      if (left.empty()) continue;
      if (grp.tag_bits.empty()) grp.tag_bits.assign(1024, 0);
      // One bit per possible 16-bit tag, 1024 words of 64 bits. Tag 200 sets bit 8 of word 3,
      // since 200 >> 6 = 3 and 200 & 63 = 8.
      grp.tag_bits[tag >> 6] |= uint64_t{1} << (tag & 63);
      grp.by_tag[tag] = std::move(left);
    }
  }
  // Copied in reverse, because MaxLen reads the largest length from the front.
  lengths_.assign(lengths.rbegin(), lengths.rend());
}

std::vector<Cluster> FingerprintRedactor::Clusters(std::string_view text) const {
  std::vector<Cluster> clusters;
  if (count_ == 0 || text.empty()) return clusters;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::vector<std::unique_ptr<Hasher>> hashers;
  for (const Group& g : groups_) hashers.push_back(std::make_unique<Hasher>(g.key ? &g.key->MacKey() : nullptr));

  // One open match per length, shared by all groups.
  std::map<int64_t, Match> open;
  std::vector<Match> closed;
  std::string digest;
  auto record = [&](size_t i, int64_t len, const std::string& name) {
    size_t end = i + static_cast<size_t>(len);
    auto it = open.find(len);
    // Positions arrive in rising order, so an overlapping hit of the same length just extends the
    // open match, which keeps its first name. With length 8, hits at 10 and 14 become 10 to 22; a
    // hit at 18 after one at 10 only touches it and opens a new match.
    if (it != open.end() && it->second.end > i) {
      it->second.end = std::max(it->second.end, end);
      return;
    }
    if (it != open.end()) closed.push_back(std::move(it->second));
    open[len] = Match{i, end, len, name};
  };
  auto test = [&](size_t gi, size_t i, int64_t len) {
    // Windows that would run past the end of the text are skipped before any byte is read.
    if (static_cast<size_t>(len) > n - i) return;
    hashers[gi]->Digest(p + i, static_cast<size_t>(len), &digest);
    auto hit = groups_[gi].by_hash.find(digest);
    if (hit != groups_[gi].by_hash.end()) record(i, len, hit->second);
  };

  // Prefix tags are computed for a chunk of positions at a time, one batch
  // of cipher blocks per keyed group.
  constexpr size_t kChunk = 4096;
  std::vector<std::vector<uint16_t>> tags(groups_.size(), std::vector<uint16_t>(kChunk));
  // A tag is computed only where 8 bytes remain: a text of 10 bytes has 3 such positions, 0 to 2.
  // Untagged lengths are still tested at the later ones.
  const size_t tag_positions = n >= 8 ? n - 7 : 0;
  for (size_t base = 0; base < n; base += kChunk) {
    size_t end = std::min(n, base + kChunk);
    size_t tagged_end = std::min(end, tag_positions);
    for (size_t gi = 0; gi < groups_.size(); ++gi) {
      const Group& g = groups_[gi];
      if (g.tag_bits.empty() || tagged_end <= base) continue;
      if (g.key)
        g.key->PrefixTags(p + base, tagged_end - base, tags[gi].data());
      else
        for (size_t i = base; i < tagged_end; ++i) tags[gi][i - base] = KeylessPrefixTag(p + i);
    }
    for (size_t i = base; i < end; ++i) {
      for (size_t gi = 0; gi < groups_.size(); ++gi) {
        const Group& g = groups_[gi];
        for (int64_t len : g.untagged) test(gi, i, len);
        if (g.tag_bits.empty() || i >= tagged_end) continue;
        uint16_t t = tags[gi][i - base];
        // The bitmap turns away most positions without a map lookup. A set bit guarantees a by_tag
        // entry, as the constructor writes both together, so at() below finds its key.
        if (!((g.tag_bits[t >> 6] >> (t & 63)) & 1)) continue;
        for (int64_t len : g.by_tag.at(t)) test(gi, i, len);
      }
    }
  }
  for (auto& [len, m] : open) closed.push_back(std::move(m));
  if (closed.empty()) return clusters;
  // The merge below needs rising starts; at equal starts the longer match comes first.
  std::sort(closed.begin(), closed.end(), [](const Match& a, const Match& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  Cluster cur{closed[0].start, closed[0].end, closed[0].name};
  int64_t cur_size = closed[0].size;
  for (size_t k = 1; k < closed.size(); ++k) {
    const Match& m = closed[k];
    // Overlapping matches join into one cluster named after the longest form in it. The comparison
    // uses the form's own length, not the length of a match stretched by repeats. Matches that
    // merely touch stay separate clusters.
    if (m.start < cur.End) {
      cur.End = std::max(cur.End, m.end);
      if (m.size > cur_size) {
        cur.Name = m.name;
        cur_size = m.size;
      }
      continue;
    }
    clusters.push_back(std::move(cur));
    cur = Cluster{m.start, m.end, m.name};
    cur_size = m.size;
  }
  clusters.push_back(std::move(cur));
  return clusters;
}

diagnostics::CountedText FingerprintRedactor::RedactCounted(std::string_view text) const {
  diagnostics::CountedText out{std::string(text), 0};
  if (count_ == 0 || text.empty()) return out;
  std::vector<Cluster> cs = Clusters(text);
  if (cs.empty()) return out;
  std::string s;
  size_t pos = 0;
  // Relies on the clusters being ordered and disjoint; otherwise c.Start - pos would wrap around.
  for (const Cluster& c : cs) {
    s.append(text.substr(pos, c.Start - pos));
    s += RedactionMarker(c.Name);
    pos = c.End;
  }
  s.append(text.substr(pos));
  out.text = std::move(s);
  out.count = static_cast<int>(cs.size());
  return out;
}

}  // namespace zv::secrets
