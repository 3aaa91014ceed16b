// Small trees and envelopes shared by the overlay tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/skilloverlay/errors.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/tree.h"

namespace zv::skilloverlay::testing {

// An invalid file list fails the test but does not stop it: the caller goes on with an empty tree.
// ASSERT_TRUE cannot be used here, as it returns without a value.
inline Tree MustTree(const std::vector<File>& files) {
  Result<Tree> t = NewTree(files);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? *t : Tree();
}

// Takes data before mode, the reverse of the order in File, so that the common mode can default.
inline File F(std::string path, std::string data, std::string mode = "100644") {
  return File{std::move(path), std::move(mode), std::move(data)};
}

// The code, detail and overlay path of err, for one comparison.
inline std::string Coded(const zv::Error& err) {
  if (!err) return "ok";
  CodeAndDetail cd = CodeDetail(err);
  std::string out = cd.code + "/" + cd.detail;
  // Gives "code/detail@path"; without an Error or a path the "@" part is left out.
  if (const Error* e = ErrorOf(err); e && !e->Path.empty()) out += "@" + e->Path;
  return out;
}

// Ties the overlay to base through its digest.
inline Overlay Envelope(const Tree& base, std::vector<Op> ops) {
  return Overlay{std::string(kOverlaySchema), base.Digest(), std::move(ops)};
}

// The hash field stays empty, as an add has no old content.
inline Op AddOp(std::string path, std::string data, std::string mode = "") {
  return Op{"add", std::move(path), "", EncodeBase64(data), std::move(mode), ""};
}
// The hash covers the old bytes as they are, not their base64 form.
inline Op ReplaceOp(std::string path, const std::string& old, std::string data,
                    std::string mode = "") {
  return Op{"replace", std::move(path), sha256Hex(old), EncodeBase64(data), std::move(mode), ""};
}
inline Op DeleteOp(std::string path, const std::string& old) {
  return Op{"delete", std::move(path), sha256Hex(old), "", "", ""};
}

}  // namespace zv::skilloverlay::testing
