#include "secrets/secrets/redactor.h"

#include <algorithm>
#include <cstring>

#include "secrets/secrets/forms.h"

namespace zv::secrets {

bool RedactorSet::Add(std::string_view name, std::string_view value) {
  if (value.size() < 8 || ShannonEntropy(value) < 3.0) return false;
  std::vector<std::string> forms = ReleasedForms(value);
  std::unique_lock lock(mu_);
  by_value_[std::string(value)] = std::string(name);
  for (size_t i = 0; i < forms.size(); ++i) {
    if (i == 0)
      by_form_[forms[i]] = std::string(name);
    else
      by_form_.emplace(forms[i], std::string(name));
  }
  return true;
}

diagnostics::CountedText RedactorSet::RedactCounted(std::string_view text) const {
  diagnostics::CountedText out{std::string(text), 0};
  if (text.empty()) return out;
  std::vector<std::pair<std::string, std::string>> forms;
  {
    std::shared_lock lock(mu_);
    forms.assign(by_form_.begin(), by_form_.end());
  }
  // The map is in byte order already; a stable sort by length keeps it
  // among forms of equal length.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [form, name] : forms) {
    if (out.text.find(form) == std::string::npos) continue;
    std::string marker = RedactionMarker(name), next;
    size_t pos = 0;
    for (size_t at; (at = out.text.find(form, pos)) != std::string::npos; pos = at + form.size()) {
      next.append(out.text, pos, at - pos);
      next += marker;
      ++out.count;
    }
    next.append(out.text, pos);
    out.text = std::move(next);
  }
  return out;
}

size_t RedactorSet::Len() const {
  std::shared_lock lock(mu_);
  return by_value_.size();
}

std::map<std::string, std::string> RedactorSet::Forms() const {
  std::shared_lock lock(mu_);
  return by_form_;
}

FormMatcher::FormMatcher(std::vector<Form> forms) {
  for (Form& f : forms)
    if (!f.text.empty()) forms_.push_back(std::move(f));
  for (uint32_t i = 0; i < forms_.size(); ++i) {
    const std::string& t = forms_[i].text;
    longest_ = std::max(longest_, t.size());
    auto b0 = static_cast<unsigned char>(t[0]);
    by_first_[b0].push_back(i);
    if (t.size() == 1) {
      single_[b0] = true;
    } else {
      unsigned k = (b0 << 8) | static_cast<unsigned char>(t[1]);
      pair_bits_[k >> 6] |= uint64_t{1} << (k & 63);
    }
  }
  if (forms_.empty()) return;
  shortest_ = forms_.back().text.size();
  for (const Form& f : forms_) shortest_ = std::min(shortest_, f.text.size());
  if (shortest_ < 3) return;
  // A window is the shortest form's length; a start needs the two bytes
  // that end the window to occur at that place in some form's prefix.
  size_t m = std::min<size_t>(shortest_, 256);
  shift_.assign(65536, static_cast<uint8_t>(m - 1));
  for (const Form& f : forms_)
    for (size_t j = 1; j < m; ++j) {
      unsigned k = (static_cast<unsigned char>(f.text[j - 1]) << 8) | static_cast<unsigned char>(f.text[j]);
      shift_[k] = std::min<uint8_t>(shift_[k], static_cast<uint8_t>(m - 1 - j));
    }
  shortest_ = m;
}

size_t FormMatcher::Strike(std::string_view buf, size_t limit, std::string* out) const {
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  size_t n = buf.size(), pos = 0, i = 0;
  limit = std::min(limit, n);
  const size_t m = shortest_;
  while (i < limit) {
    if (!shift_.empty()) {
      if (i + m > n) break;  // no form fits any more
      unsigned k = (static_cast<unsigned>(p[i + m - 2]) << 8) | p[i + m - 1];
      if (uint8_t s = shift_[k]) {
        i += s;
        continue;
      }
    }
    // The quick test: nothing can start at i unless a form begins with its
    // byte (one-byte forms) or its two bytes.
    if (i + 1 < n) {
      unsigned k = (static_cast<unsigned>(p[i]) << 8) | p[i + 1];
      if (!((pair_bits_[k >> 6] >> (k & 63)) & 1) && !single_[p[i]]) {
        ++i;
        continue;
      }
    } else if (!single_[p[i]]) {
      ++i;
      continue;
    }
    const Form* hit = nullptr;
    for (uint32_t idx : by_first_[p[i]]) {
      const Form& f = forms_[idx];
      if (f.text.size() <= n - i && std::memcmp(p + i, f.text.data(), f.text.size()) == 0) {
        hit = &f;
        break;
      }
    }
    if (!hit) {
      ++i;
      continue;
    }
    out->append(buf.data() + pos, i - pos);
    out->append(hit->marker);
    pos = i = i + hit->text.size();
  }
  if (pos < limit) {
    out->append(buf.data() + pos, limit - pos);
    pos = limit;
  }
  return pos;
}

namespace {

FormMatcher StreamForms(const std::map<std::string, std::string>& values) {
  std::vector<FormMatcher::Form> forms;
  std::vector<std::string> taken;
  for (const auto& [name, value] : values) {  // names in byte order
    std::string marker = RedactionMarker(name);
    for (std::string& f : ReleasedForms(value)) {
      if (f.empty() || std::find(taken.begin(), taken.end(), f) != taken.end()) continue;
      taken.push_back(f);
      forms.push_back({std::move(f), marker});
    }
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const auto& a, const auto& b) { return a.text.size() > b.text.size(); });
  return FormMatcher(std::move(forms));
}

}  // namespace

StreamRedactor::StreamRedactor(io::Writer* dest, const std::map<std::string, std::string>& values)
    : dest_(dest), matcher_(StreamForms(values)) {}

Error StreamRedactor::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (matcher_.empty()) return dest_->Write(data);
  const size_t keep = matcher_.Longest() - 1;
  if (hold_.size() + data.size() <= keep) {
    hold_.append(data);
    return {};
  }
  out_.clear();
  out_.reserve(hold_.size() + data.size() + 256);
  // The held bytes are struck together with the first bytes of the new
  // ones, enough for any form that starts among them; the rest of the new
  // bytes are struck where they lie, so each byte is copied once, into the
  // output.
  size_t consumed = 0;
  if (!hold_.empty()) {
    const size_t held = hold_.size();
    if (data.size() <= keep) {
      hold_.append(data);
      size_t rest = matcher_.Strike(hold_, hold_.size() - keep, &out_);
      hold_.erase(0, rest);
      return out_.empty() ? Error() : dest_->Write(out_);
    }
    hold_.append(data.substr(0, keep));
    size_t rest = matcher_.Strike(hold_, held, &out_);
    consumed = rest - held;  // a match that began in the held bytes ran on
    hold_.clear();
  }
  std::string_view tail = data.substr(consumed);
  size_t done = tail.size() > keep ? matcher_.Strike(tail, tail.size() - keep, &out_) : 0;
  hold_.assign(tail.substr(done));
  return out_.empty() ? Error() : dest_->Write(out_);
}

Error StreamRedactor::Flush() {
  std::lock_guard lock(mu_);
  if (hold_.empty()) return {};
  std::string out;
  matcher_.Strike(hold_, hold_.size(), &out);
  hold_.clear();
  if (!out.empty()) return dest_->Write(out);
  return {};
}

}  // namespace zv::secrets
