// What the KIV Server lists: repositories, services and workspaces. Plain
// values.
#pragma once

#include <set>
#include <string>

struct RepositoryInfo {
  std::string name;
  std::string description;
};

struct ServiceInfo {
  std::string name;
  std::string displayName;
  std::string urlPattern;
  std::string description;
};

struct WorkspaceInfo {
  std::string repository;
  std::string name;
  std::string title;
  std::string description;
  // Names of the services the workspace is registered with; filled only
  // when the workspaces were asked for with their services.
  std::set<std::string> services;
};
