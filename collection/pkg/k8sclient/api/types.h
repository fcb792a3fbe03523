// Typed API records: object metadata, PartialObjectMetadata, and the kinds the collector reads
// (core v1 Pod, Node, Namespace, Service; apps v1 ReplicaSet, Deployment, StatefulSet, DaemonSet;
// batch v1 Job, CronJob; coordination v1 Lease), each with the fields it uses, listed once in
// Visit. Decode with api::FromJSON<T>, encode with api::ToJSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collection/pkg/k8sclient/api/json_codec.h"

namespace kes::k8sclient::api {

using StringMap = std::map<std::string, std::string, std::less<>>;

// The two flags are optional so that false and absent stay apart: a false that was sent is written
// back, where a plain bool would be left out.
struct OwnerReference {
  std::string APIVersion, Kind, Name, UID;
  std::optional<bool> Controller, BlockOwnerDeletion;
  template <class V>
  void Visit(V& v) {
    v("apiVersion", APIVersion);
    v("kind", Kind);
    v("name", Name);
    v("uid", UID);
    v("controller", Controller);
    v("blockOwnerDeletion", BlockOwnerDeletion);
  }
};

struct ObjectMeta {
  std::string Name, GenerateName, Namespace, UID, ResourceVersion, CreationTimestamp, DeletionTimestamp;
  // Zero also stands for an absent generation, and ToJSON leaves it out.
  int64_t Generation = 0;
  StringMap Labels, Annotations;
  std::vector<OwnerReference> OwnerReferences;
  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("generateName", GenerateName);
    v("namespace", Namespace);
    v("labels", Labels);
    v("annotations", Annotations);
    v("ownerReferences", OwnerReferences);
    // Visited last, so on decoding a wrong type among the fields above is the one reported.
    VisitServerFields(v);
  }
  // The fields the server sets.
  template <class V>
  void VisitServerFields(V& v) {
    v("uid", UID);
    v("resourceVersion", ResourceVersion);
    v("generation", Generation);
    v("creationTimestamp", CreationTimestamp);
    v("deletionTimestamp", DeletionTimestamp);
  }
};

// The fields every object starts with; Extra adds the kind's own ("spec", "status").
template <class Extra>
struct TypedObject : Extra {
  std::string APIVersion, Kind;
  ObjectMeta Metadata;
  template <class V>
  void Visit(V& v) {
    v("apiVersion", APIVersion);
    v("kind", Kind);
    v("metadata", Metadata);
    // The qualified call is needed because Extra is a dependent base, whose members an unqualified
    // name would not find. It runs last, so errors in the metadata are reported before those in
    // the spec or status.
    Extra::VisitExtra(v);
  }
};

// Adds nothing, so a spec or status in the JSON counts as unknown and is skipped.
struct NoFields {
  template <class V>
  void VisitExtra(V&) {}
};
// For kinds read by their spec alone: a status in the JSON is ignored, so it is absent when the
// record is encoded again.
template <class T>
struct SpecField {
  T Spec;
  template <class V>
  void VisitExtra(V& v) {
    v("spec", Spec);
  }
};
// The mirror of SpecField: here the spec is the part that is dropped.
template <class T>
struct StatusField {
  T Status;
  template <class V>
  void VisitExtra(V& v) {
    v("status", Status);
  }
};

using PartialObjectMetadata = TypedObject<NoFields>;

struct ContainerPort {
  std::string Name, Protocol;
  // A data member may share its class's name only while the class declares no constructor, so
  // adding one to this struct stops it compiling.
  int32_t ContainerPort = 0;
  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("containerPort", ContainerPort);
    v("protocol", Protocol);
  }
};

struct Container {
  std::string Name, Image;
  std::vector<ContainerPort> Ports;
  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("image", Image);
    v("ports", Ports);
  }
};

struct PodSpec {
  std::string NodeName, ServiceAccountName, Hostname;
  bool HostNetwork = false;
  std::vector<Container> InitContainers, Containers;
  template <class V>
  void Visit(V& v) {
    v("nodeName", NodeName);
    v("serviceAccountName", ServiceAccountName);
    v("hostname", Hostname);
    v("hostNetwork", HostNetwork);
    v("initContainers", InitContainers);
    v("containers", Containers);
  }
};

// A restart count of 0 and a ready of false are left out on encoding, so a container that is not
// ready has no ready field in the output.
struct ContainerStatus {
  std::string Name, Image, ImageID, ContainerID;
  int32_t RestartCount = 0;
  bool Ready = false;
  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("image", Image);
    v("imageID", ImageID);
    v("containerID", ContainerID);
    v("restartCount", RestartCount);
    v("ready", Ready);
  }
};

struct PodIP {
  std::string IP;
  template <class V>
  void Visit(V& v) {
    v("ip", IP);
  }
};

struct PodStatus {
  std::string Phase, PodIP, HostIP, StartTime;
  // The qualified name is needed: inside this struct, PodIP names the string member above.
  std::vector<api::PodIP> PodIPs;
  std::vector<ContainerStatus> InitContainerStatuses, ContainerStatuses;
  template <class V>
  void Visit(V& v) {
    v("phase", Phase);
    v("podIP", PodIP);
    v("podIPs", PodIPs);
    v("hostIP", HostIP);
    v("startTime", StartTime);
    v("initContainerStatuses", InitContainerStatuses);
    v("containerStatuses", ContainerStatuses);
  }
};

// A struct of its own, as deriving from both SpecField and StatusField would make VisitExtra
// ambiguous.
struct PodFields {
  PodSpec Spec;
  PodStatus Status;
  template <class V>
  void VisitExtra(V& v) {
    v("spec", Spec);
    v("status", Status);
  }
};
using Pod = TypedObject<PodFields>;

struct NodeSystemInfo {
  std::string MachineID, KernelVersion, OSImage, ContainerRuntimeVersion, KubeletVersion, Architecture;
  template <class V>
  void Visit(V& v) {
    v("machineID", MachineID);
    v("kernelVersion", KernelVersion);
    v("osImage", OSImage);
    v("containerRuntimeVersion", ContainerRuntimeVersion);
    v("kubeletVersion", KubeletVersion);
    v("architecture", Architecture);
  }
};

struct NodeStatus {
  api::NodeSystemInfo NodeInfo;
  // The values must be JSON strings: a bare number, as in {"cpu": 4}, fails with
  // "status.capacity.cpu: expected string, got number".
  StringMap Capacity, Allocatable;  // quantities as text (see Quantity)
  template <class V>
  void Visit(V& v) {
    v("nodeInfo", NodeInfo);
    v("capacity", Capacity);
    v("allocatable", Allocatable);
  }
};

using Node = TypedObject<StatusField<NodeStatus>>;

struct NamespaceStatus {
  std::string Phase;
  template <class V>
  void Visit(V& v) {
    v("phase", Phase);
  }
};

using Namespace = TypedObject<StatusField<NamespaceStatus>>;

struct ServiceSpec {
  std::string Type, ClusterIP;
  StringMap Selector;
  template <class V>
  void Visit(V& v) {
    v("type", Type);
    v("clusterIP", ClusterIP);
    v("selector", Selector);
  }
};

using Service = TypedObject<SpecField<ServiceSpec>>;

struct LabelSelectorRequirement {
  // The operator is kept as received; an unknown one is not an error here.
  std::string Key, Operator;
  std::vector<std::string> Values;
  template <class V>
  void Visit(V& v) {
    v("key", Key);
    v("operator", Operator);
    v("values", Values);
  }
};

// The selector of a workload (matchLabels and matchExpressions).
struct WorkloadSelector {
  // When both members are empty the selector encodes as {} and its owner leaves out the whole
  // field.
  StringMap MatchLabels;
  std::vector<LabelSelectorRequirement> MatchExpressions;
  template <class V>
  void Visit(V& v) {
    v("matchLabels", MatchLabels);
    v("matchExpressions", MatchExpressions);
  }
};

// One type serves four kinds, so C++ overloads cannot tell a Deployment from a DaemonSet; Kind has
// to.
struct WorkloadSpec {
  // Unset when the JSON has no replicas, as for a DaemonSet; a workload scaled to zero holds 0 and
  // stays distinct.
  std::optional<int32_t> Replicas;
  WorkloadSelector Selector;
  template <class V>
  void Visit(V& v) {
    v("replicas", Replicas);
    v("selector", Selector);
  }
};

// ReplicaSet, Deployment, StatefulSet and DaemonSet: the fields the collector reads are the same.
using Workload = TypedObject<SpecField<WorkloadSpec>>;
using ReplicaSet = Workload;
using Deployment = Workload;
using StatefulSet = Workload;
using DaemonSet = Workload;

// Counts absent from the JSON read as 0. The times are kept as text and stay empty until the
// server sends them.
struct JobStatus {
  int32_t Active = 0, Succeeded = 0, Failed = 0;
  std::string StartTime, CompletionTime;
  template <class V>
  void Visit(V& v) {
    v("active", Active);
    v("succeeded", Succeeded);
    v("failed", Failed);
    v("startTime", StartTime);
    v("completionTime", CompletionTime);
  }
};

using Job = TypedObject<StatusField<JobStatus>>;

struct CronJobSpec {
  std::string Schedule;
  std::optional<bool> Suspend;
  template <class V>
  void Visit(V& v) {
    v("schedule", Schedule);
    v("suspend", Suspend);
  }
};

using CronJob = TypedObject<SpecField<CronJobSpec>>;

// Every field is optional, so a reader can tell a field that was not sent from a zero. On
// encoding, a set 0 is written but a set empty string is left out, as Encoder drops empty strings
// whatever type held them.
struct LeaseSpec {
  std::optional<std::string> HolderIdentity;
  std::optional<int32_t> LeaseDurationSeconds, LeaseTransitions;
  std::optional<std::string> AcquireTime, RenewTime;
  template <class V>
  void Visit(V& v) {
    v("holderIdentity", HolderIdentity);
    v("leaseDurationSeconds", LeaseDurationSeconds);
    v("acquireTime", AcquireTime);
    v("renewTime", RenewTime);
    v("leaseTransitions", LeaseTransitions);
  }
};

using Lease = TypedObject<SpecField<LeaseSpec>>;

}  // namespace kes::k8sclient::api
