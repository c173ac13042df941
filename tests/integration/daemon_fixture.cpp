#include "daemon_fixture.h"

#include <dirent.h>

#include <sstream>

namespace quillet_e2e {

std::vector<std::string> DaemonDir::StagedFiles() const {
  std::vector<std::string> out;
  DIR* d = ::opendir(this->out().c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name[0] == '.') out.push_back(name);
  }
  ::closedir(d);
  return out;
}

FileStatus Stat(const std::string& path) {
  struct stat st;
  FileStatus s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.perm = st.st_mode & 07777;
  return s;
}

namespace {

// The children of pid's main thread.
std::vector<pid_t> Children(pid_t pid) {
  std::istringstream in(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/task/" +
                                              std::to_string(pid) + "/children"));
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

}  // namespace

pid_t OnlyChild(pid_t pid) {
  std::vector<pid_t> children;
  testsupport::Eventually([&] { return !(children = Children(pid)).empty(); },
                          std::chrono::seconds(5));
  return children.empty() ? 0 : children.front();
}

std::vector<pid_t> ZombieChildren(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t child : Children(pid)) {
    if (testsupport::ProcessState(child) == 'Z') out.push_back(child);
  }
  return out;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

NameTest::NameTest() {
  d.Data("app.yaml", "app:\n  name: shop\n");
  d.Template("name.tmpl", "name={{getv \"/app/name\"}}\n");
}

void NameTest::Resource(const std::string& file, const std::string& dest,
                        const std::string& extra) {
  d.Resource(file, "[template]\nsrc = \"name.tmpl\"\ndest = \"" + d.out(dest) +
                       "\"\nkeys = [\"/app\"]\n" + extra);
}

bool NameTest::Rendered(const std::string& dest, const std::string& name) {
  return testsupport::Eventually(
      [&] { return testsupport::ReadFile(d.out(dest)) == "name=" + name + "\n"; },
      std::chrono::seconds(10));
}

}  // namespace quillet_e2e
