#include "metrics/registry.h"

#include <charconv>
#include <cmath>

#include "util/strings.h"

namespace quillet::metrics {

Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), buckets_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  // The sum first: a scrape that sees the bucket then sees the sum too.
  sum_.fetch_add(v, std::memory_order_relaxed);
  buckets_[i].fetch_add(1, std::memory_order_release);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_acquire);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Label values come from outside (file names): a byte that is not
      // UTF-8 would make the whole exposition invalid.
      int width = 1;
      const char32_t r = util::DecodeRune(v, i, &width);
      if (r == 0xFFFD && width == 1) {
        out += "\xef\xbf\xbd";
      } else {
        out.append(v.substr(i, static_cast<size_t>(width)));
      }
      i += static_cast<size_t>(width);
      continue;
    }
    ++i;
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// HELP text escapes only backslash and newline.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// name{labels} value\n, braces left out when there are no labels.
void Sample(std::string* out, std::string_view name, const std::string& labels,
            const std::string& value) {
  *out += name;
  if (!labels.empty()) {
    *out += '{';
    *out += labels;
    *out += '}';
  }
  *out += ' ';
  *out += value;
  *out += '\n';
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "," + b;
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<int64_t>(v));
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void FamilyBase::Write(std::string* out) const {
  *out += "# HELP " + name_ + " " + EscapeHelp(help_) + "\n";
  *out += "# TYPE " + name_ + " " + TypeName(type_) + "\n";
  WriteChildren(out);
}

std::string FamilyBase::LabelText(const std::vector<std::string>& values) const {
  std::string text;
  for (size_t i = 0; i < labels_.size() && i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += labels_[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
  }
  return text;
}

template <typename M>
Family<M>::Family(std::string name, std::string help, std::vector<std::string> labels,
                  std::vector<double> bounds)
    : FamilyBase(std::move(name), std::move(help),
                 std::is_same_v<M, Counter> ? Type::kCounter
                 : std::is_same_v<M, Gauge> ? Type::kGauge
                                            : Type::kHistogram,
                 std::move(labels)),
      bounds_(std::move(bounds)) {}

template <typename M>
M* Family<M>::Make() {
  if constexpr (std::is_same_v<M, Histogram>) {
    return new Histogram(bounds_);
  } else {
    return new M;
  }
}

template <typename M>
M& Family<M>::With(std::initializer_list<std::string_view> values) {
  std::vector<std::string> key(values.begin(), values.end());
  key.resize(labels_.size());  // a caller's mistake gives empty values, never a crash
  std::lock_guard lock(mu_);
  auto it = children_.find(key);
  if (it == children_.end())
    it = children_.emplace(std::move(key), std::unique_ptr<M>(Make())).first;
  return *it->second;
}

template <typename M>
void Family<M>::Remove(std::initializer_list<std::string_view> values) {
  std::vector<std::string> key(values.begin(), values.end());
  key.resize(labels_.size());
  std::lock_guard lock(mu_);
  children_.erase(key);
}

template <typename M>
size_t Family<M>::Retain(std::string_view label, const std::set<std::string, std::less<>>& keep) {
  size_t index = 0;
  while (index < labels_.size() && labels_[index] != label) ++index;
  if (index == labels_.size()) return 0;
  std::lock_guard lock(mu_);
  return std::erase_if(children_,
                       [&](const auto& child) { return keep.count(child.first[index]) == 0; });
}

template <typename M>
void Family<M>::WriteChildren(std::string* out) const {
  std::lock_guard lock(mu_);
  for (const auto& [values, child] : children_) {
    const std::string labels = LabelText(values);
    if constexpr (std::is_same_v<M, Counter>) {
      Sample(out, name_, labels, std::to_string(child->value()));
    } else if constexpr (std::is_same_v<M, Gauge>) {
      Sample(out, name_, labels, FormatValue(child->value()));
    } else {
      const Histogram::Snapshot s = child->Read();
      const std::string bucket = name_ + "_bucket";
      for (size_t i = 0; i < bounds_.size(); ++i) {
        Sample(out, bucket, Join(labels, "le=\"" + FormatValue(bounds_[i]) + "\""),
               std::to_string(s.cumulative[i]));
      }
      Sample(out, bucket, Join(labels, "le=\"+Inf\""), std::to_string(s.count));
      Sample(out, name_ + "_sum", labels, FormatValue(s.sum));
      Sample(out, name_ + "_count", labels, std::to_string(s.count));
    }
  }
}

template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

std::string Registry::Write() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& f : families_) f->Write(&out);
  return out;
}

}  // namespace quillet::metrics
