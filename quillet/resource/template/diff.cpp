#include "resource/template/diff.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "util/syserror.h"

namespace quillet::resource::template_ {
namespace {

// A text's lines, each with its "\n" (the last may have none).
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t len = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

enum class Op : char { kEqual = ' ', kDelete = '-', kInsert = '+' };

// One line of the edit script: what happens to it and where it stands in
// the old and the new text (for an insertion, the old position it comes
// before; for a deletion, the new one).
struct Edit {
  Op op;
  size_t old_at;
  size_t new_at;
};

// Myers' greedy shortest edit script from a to b, as the edits of the
// lines from a[0] and b[0]; false when it takes more than max_edits. The
// furthest points of each round are kept, for the walk back: about
// max_edits^2 numbers at most.
bool Myers(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
           size_t max_edits, std::vector<Edit>* edits) {
  const long n = static_cast<long>(a.size()), m = static_cast<long>(b.size());
  const long max = std::min<long>(n + m, static_cast<long>(max_edits));
  const long offset = max + 1;
  std::vector<long> v(static_cast<size_t>(2 * max + 3), 0);
  std::vector<std::vector<long>> trace;
  long found = -1;
  for (long d = 0; d <= max && found < 0; ++d) {
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1]))
                   ? v[offset + k + 1]
                   : v[offset + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[offset + k] = x;
      if (x >= n && y >= m) found = d;
    }
    trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
  }
  if (found < 0) return false;
  std::vector<Edit> back;
  long x = n, y = m;
  for (long d = found; d > 0; --d) {
    const std::vector<long>& prev = trace[d - 1];  // k from -(d-1) to d-1
    auto at = [&](long k) { return prev[k + d - 1]; };
    const long k = x - y;
    const bool down = k == -d || (k != d && at(k - 1) < at(k + 1));
    const long prev_k = down ? k + 1 : k - 1;
    const long prev_x = at(prev_k), prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) --x, --y, back.push_back({Op::kEqual, size_t(x), size_t(y)});
    if (down) {
      back.push_back({Op::kInsert, size_t(prev_x), size_t(prev_y)});
    } else {
      back.push_back({Op::kDelete, size_t(prev_x), size_t(prev_y)});
    }
    x = prev_x, y = prev_y;
  }
  while (x > 0 && y > 0) --x, --y, back.push_back({Op::kEqual, size_t(x), size_t(y)});
  edits->assign(back.rbegin(), back.rend());
  return true;
}

// "a,b" of a hunk header, as diff -u writes it: the count only when it is
// not 1, a start one before the first line when the range is empty.
std::string Range(size_t first, size_t count) {
  if (count == 1) return std::to_string(first + 1);
  return std::to_string(count == 0 ? first : first + 1) + "," + std::to_string(count);
}

void AppendLine(std::string* out, char op, std::string_view line) {
  *out += op;
  *out += line;
  if (line.empty() || line.back() != '\n') *out += "\n\\ No newline at end of file\n";
}

std::string Sizes(uint64_t before, uint64_t after, const char* why) {
  return "content differs (" + std::to_string(before) + " \u2192 " + std::to_string(after) +
         " bytes" + (why[0] != '\0' ? std::string(", ") + why : "") + ")";
}

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::atomic<bool> changeShown{false};

}  // namespace

Result<std::string> UnifiedHunks(std::string_view old_text, std::string_view new_text,
                                 size_t context, size_t max_edits) {
  const std::vector<std::string_view> a = Lines(old_text), b = Lines(new_text);
  // The lines both begin and end with need no search.
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  if (head == a.size() && head == b.size()) return std::string();
  const std::vector<std::string_view> mid_a(a.begin() + head, a.end() - tail),
      mid_b(b.begin() + head, b.end() - tail);
  std::vector<Edit> middle;
  if (!Myers(mid_a, mid_b, max_edits, &middle)) {
    return Error("more than " + std::to_string(max_edits) + " lines differ");
  }
  std::vector<Edit> edits;
  edits.reserve(head + middle.size() + tail);
  for (size_t i = 0; i < head; ++i) edits.push_back({Op::kEqual, i, i});
  for (const Edit& e : middle) edits.push_back({e.op, e.old_at + head, e.new_at + head});
  for (size_t i = 0; i < tail; ++i) {
    edits.push_back({Op::kEqual, a.size() - tail + i, b.size() - tail + i});
  }

  std::string out;
  size_t i = 0;
  while (i < edits.size()) {
    while (i < edits.size() && edits[i].op == Op::kEqual) ++i;
    if (i == edits.size()) break;
    // A hunk: from context lines before this change to context lines after
    // the last change that follows with at most 2 x context equal lines
    // between.
    const size_t begin = i >= context ? i - context : 0;
    size_t last = i;
    for (size_t j = i; j < edits.size(); ++j) {
      if (edits[j].op != Op::kEqual) {
        last = j;
      } else if (j - last > 2 * context) {
        break;
      }
    }
    const size_t end = std::min(edits.size(), last + 1 + context);
    size_t old_count = 0, new_count = 0;
    for (size_t j = begin; j < end; ++j) {
      if (edits[j].op != Op::kInsert) ++old_count;
      if (edits[j].op != Op::kDelete) ++new_count;
    }
    out += "@@ -" + Range(edits[begin].old_at, old_count) + " +" +
           Range(edits[begin].new_at, new_count) + " @@\n";
    for (size_t j = begin; j < end; ++j) {
      const Edit& e = edits[j];
      AppendLine(&out, static_cast<char>(e.op), e.op == Op::kInsert ? b[e.new_at] : a[e.old_at]);
    }
    i = end;
  }
  return out;
}

std::string DescribeChange(const DestinationChange& c) {
  std::string out;
  std::vector<std::string> header;
  if (c.exists) {
    if (c.before.Uid != c.after.Uid) {
      header.push_back("owner " + std::to_string(c.before.Uid) + " \u2192 " +
                       std::to_string(c.after.Uid));
    }
    if (c.before.Gid != c.after.Gid) {
      header.push_back("group " + std::to_string(c.before.Gid) + " \u2192 " +
                       std::to_string(c.after.Gid));
    }
    if (c.before.Mode != c.after.Mode) {
      header.push_back("mode " + util::ModeString(c.before.Mode) + " \u2192 " +
                       util::ModeString(c.after.Mode));
    }
  }
  if (!header.empty()) {
    out += c.dest + ":";
    for (size_t i = 0; i < header.size(); ++i) out += (i == 0 ? " " : ", ") + header[i];
    out += "\n";
  }
  if (c.exists && c.before.Md5 == c.after.Md5) return out;

  const uint64_t before = c.exists ? SizeOf(c.dest) : 0, after = SizeOf(c.staged);
  if (c.redact) return out + c.dest + ": " + Sizes(before, after, "") + "\n";
  if (before > kMaxDiffBytes || after > kMaxDiffBytes) {
    return out + c.dest + ": " + Sizes(before, after, "too large to show") + "\n";
  }
  Result<std::string> old_text = c.exists ? util::ReadWholeFile(c.dest) : std::string();
  Result<std::string> new_text = util::ReadWholeFile(c.staged);
  if (!old_text.ok() || !new_text.ok()) {
    const Error& err = !old_text.ok() ? old_text.error() : new_text.error();
    return out + c.dest + ": " + Sizes(before, after, "") + "; " + err.message() + "\n";
  }
  Result<std::string> hunks = UnifiedHunks(*old_text, *new_text);
  if (!hunks.ok()) {
    return out + c.dest + ": " + Sizes(before, after, "too many changes to show") + "\n";
  }
  return out + "--- " + (c.exists ? c.dest : "/dev/null") + "\n+++ " + c.dest + "\n" + *hunks;
}

void PrintChange(const DestinationChange& change) {
  const std::string text = DescribeChange(change);
  if (text.empty()) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  changeShown = true;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool AnyChangeShown() { return changeShown; }

}  // namespace quillet::resource::template_
