/*
 * Keeps planned failures keyed by call name and subject, and tallies every call that asks about
 * one. Both checkStatus and checkError go through check, which counts the call, picks a fault and
 * uses up one of its times; they then turn the fault into the caller's error type. One mutex
 * guards the plans and the tallies.
 */
#include "Platform/Audio/FaultPlan.hpp"

namespace platform {

namespace {
constexpr const char* osStatusErrorDomain = "NSOSStatusErrorDomain";
}

void FaultPlan::fail(std::string_view call, std::string_view subject, Fault fault, std::size_t times) {
  const std::lock_guard lock(mutex_);
  // A second plan for the same call and subject replaces the first, including its remaining count.
  faults_[Key{std::string(call), std::string(subject)}] = Planned{std::move(fault), times};
  anyPlanned_.store(true, std::memory_order_relaxed);
}

void FaultPlan::clear(std::string_view call, std::string_view subject) {
  const std::lock_guard lock(mutex_);
  faults_.erase(Key{std::string(call), std::string(subject)});
  anyPlanned_.store(!faults_.empty(), std::memory_order_relaxed);
}

void FaultPlan::clearCall(std::string_view call) {
  const std::lock_guard lock(mutex_);
  std::erase_if(faults_, [&](const auto& entry) { return entry.first.first == call; });
  anyPlanned_.store(!faults_.empty(), std::memory_order_relaxed);
}

void FaultPlan::clearAll() {
  const std::lock_guard lock(mutex_);
  faults_.clear();
  anyPlanned_.store(false, std::memory_order_relaxed);
}

std::optional<FaultPlan::Fault> FaultPlan::check(std::string_view call, std::string_view subject) {
  const std::lock_guard lock(mutex_);
  // Counted before the lookup, so calls that succeed are tallied too.
  ++calls_[Key{std::string(call), std::string(subject)}];
  ++callsByName_[std::string(call)];
  if (!anyPlanned_.load(std::memory_order_relaxed)) return std::nullopt;
  auto found = faults_.find(Key{std::string(call), std::string(subject)});
  // A plan for the exact subject wins; one with an empty subject covers the call on any other
  // subject.
  if (found == faults_.end()) found = faults_.find(Key{std::string(call), std::string()});
  if (found == faults_.end()) return std::nullopt;
  Fault fault = found->second.fault;
  // Planned with times 2, the first check leaves 1 and the second reaches 0 and erases the entry;
  // planned with 0, it stays until cleared or replaced. The fault is copied above because erasing
  // destroys it.
  if (found->second.remaining > 0 && --found->second.remaining == 0) {
    faults_.erase(found);
    anyPlanned_.store(!faults_.empty(), std::memory_order_relaxed);
  }
  return fault;
}

OSStatus FaultPlan::checkStatus(std::string_view call, std::string_view subject, OSStatus errorStatus) {
  const auto fault = check(call, subject);
  if (!fault) return noErr;
  if (const auto* status = std::get_if<OSStatus>(&*fault)) return *status;
  // The fault holds an NSError, which a status cannot carry, so the caller's own code stands in.
  return errorStatus;
}

std::shared_ptr<NSError> FaultPlan::checkError(std::string_view call, std::string_view subject) {
  const auto fault = check(call, subject);
  if (!fault) return nullptr;
  if (const auto* error = std::get_if<std::shared_ptr<NSError>>(&*fault)) return *error;
  const auto status = std::get<OSStatus>(*fault);
  return std::make_shared<NSError>(osStatusErrorDomain, status,
                                   "The operation couldn't be completed. (OSStatus error " + std::to_string(status) +
                                       ".)");
}

std::size_t FaultPlan::callCount(std::string_view call, std::string_view subject) const {
  const std::lock_guard lock(mutex_);
  // An empty subject asks for the total over all subjects, not just calls made without one.
  if (subject.empty()) {
    const auto found = callsByName_.find(call);
    return found == callsByName_.end() ? 0 : found->second;
  }
  const auto found = calls_.find(Key{std::string(call), std::string(subject)});
  return found == calls_.end() ? 0 : found->second;
}

}  // namespace platform
