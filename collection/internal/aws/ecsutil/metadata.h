// The records of the ECS task-metadata endpoint's JSON answers. Absent keys leave a field empty;
// keys not listed are ignored; a key of the wrong JSON kind fails the decoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kes::aws::ecsutil {

struct Limits {
  std::optional<double> CPU;        // "CPU"
  std::optional<uint64_t> Memory;   // "Memory"
};

struct LogOptions {
  std::string LogGroup;  // "awslogs-group"
  std::string Region;    // "awslogs-region"
  std::string Stream;    // "awslogs-stream"
};

struct Network {
  std::vector<std::string> IPv4Addresses;  // "IPv4Addresses"
  std::string NetworkMode;                 // "NetworkMode"
};

struct EphemeralStorageMetrics {
  int64_t Utilized = 0;  // "Utilized"
  int64_t Reserved = 0;  // "Reserved"
};

struct ContainerMetadata {
  std::string ContainerARN;   // "ContainerARN"
  std::string ContainerName;  // "Name"
  std::string CreatedAt;
  std::string DockerID;  // "DockerId"
  std::string DockerName;
  std::optional<int64_t> ExitCode;
  std::string FinishedAt;
  std::string Image;
  std::string ImageID;
  std::string KnownStatus;
  std::map<std::string, std::string> Labels;
  ecsutil::Limits Limits;
  std::string LogDriver;
  ecsutil::LogOptions LogOptions;
  std::vector<Network> Networks;
  std::string StartedAt;
  std::string Type;
};

struct TaskMetadata {
  std::string AvailabilityZone;
  std::string Cluster;
  std::vector<ContainerMetadata> Containers;
  std::optional<ecsutil::EphemeralStorageMetrics> EphemeralStorageMetrics;
  std::string Family;
  std::string KnownStatus;
  std::string LaunchType;
  ecsutil::Limits Limits;
  std::string PullStartedAt;
  std::string PullStoppedAt;
  std::string Revision;
  std::string ServiceName;
  std::string TaskARN;
};

Result<TaskMetadata> ParseTaskMetadata(std::string_view json);
Result<ContainerMetadata> ParseContainerMetadata(std::string_view json);

}  // namespace kes::aws::ecsutil
