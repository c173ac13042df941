// A small metrics registry and its Prometheus text exposition (format
// 0.0.4).
//
// A registry holds families; a family has a name, a help text, a type and
// fixed label names, and one child (a counter, a gauge or a histogram) per
// combination of label values. Children are made on first use and live as
// long as the registry unless removed (Remove, Retain), so a reference to
// one may be kept and updated without any lock in a family whose children
// are never removed; families that are pruned are used through With() on
// every update. Updates are atomic (relaxed: each value is exact, but a
// scrape may see one child updated before another). Finding a child takes
// the family's mutex; callers on hot paths look a child up once per event,
// never per byte. Write may run on any thread at any time.
//
// Keep label values bounded (a resource name, an outcome): every value used
// stays in memory and in every scrape until its series are removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Cumulative buckets with fixed upper bounds (ascending, +Inf implied).
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  // Buckets are made cumulative here; the count is the +Inf bucket, so the
  // two always agree even while observations land.
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double>& bounds_;                 // owned by the family
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bound, then +Inf; not cumulative
  std::atomic<double> sum_{0};
};

enum class Type { kCounter, kGauge, kHistogram };

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labels)
      : name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)) {}
  virtual ~FamilyBase() = default;
  // Appends "# HELP", "# TYPE" and every sample line of the family.
  void Write(std::string* out) const;
  // Drops every series whose value of label is not in keep; returns how
  // many. Nothing when the family has no such label.
  virtual size_t Retain(std::string_view label, const std::set<std::string, std::less<>>& keep) = 0;

 protected:
  // Appends the sample lines of every child, in label-value order.
  virtual void WriteChildren(std::string* out) const = 0;
  // The label text of a child: a="x",b="y" (empty without labels).
  std::string LabelText(const std::vector<std::string>& values) const;

  std::string name_;
  std::string help_;
  Type type_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;  // guards the children maps of the subclasses
};

// A family of one kind of metric. With() takes exactly as many values as
// the family has label names, in the same order.
template <typename M>
class Family : public FamilyBase {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels,
         std::vector<double> bounds = {});
  M& With(std::initializer_list<std::string_view> values);
  // Drops the series of exactly these label values, if there is one. A
  // reference to it must no longer be used.
  void Remove(std::initializer_list<std::string_view> values);
  size_t Retain(std::string_view label, const std::set<std::string, std::less<>>& keep) override;

 protected:
  void WriteChildren(std::string* out) const override;

 private:
  M* Make();
  const std::vector<double> bounds_;  // histograms only
  // Keyed by the label values; node addresses never change.
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

class Registry {
 public:
  // Families are created at start-up, before any scrape, and never removed.
  template <typename M>
  Family<M>& Add(std::string name, std::string help, std::vector<std::string> labels = {},
                 std::vector<double> bounds = {}) {
    auto f = std::make_unique<Family<M>>(std::move(name), std::move(help), std::move(labels),
                                         std::move(bounds));
    Family<M>& ref = *f;
    std::lock_guard lock(mu_);
    families_.push_back(std::move(f));
    return ref;
  }

  // The whole exposition, families in the order they were added.
  std::string Write() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
};

// Label value escaping of the text format: backslash, double quote, newline;
// other characters as they are, except that each byte that is not UTF-8
// becomes U+FFFD (as Go ranges over a string), so that any value (a file
// name) gives a valid exposition.
std::string EscapeLabelValue(std::string_view v);
// A sample value: integers without a fraction, +Inf/-Inf/NaN by name,
// otherwise the shortest text that reads back as the same double.
std::string FormatValue(double v);

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

}  // namespace quillet::metrics
