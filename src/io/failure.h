// Why a step did not work, and whose fault it is, so that a run can tell
// pages bad in themselves from a machine short of something.
#pragma once

#include <string>
#include <utility>

struct failure {
  // data: the input is at fault, and a retry meets the same failure;
  // resource: the machine (disk, memory, processes, I/O), and a retry may succeed.
  enum class kind { data, resource };

  std::string reason;  // empty: nothing failed
  kind of = kind::data;

  static failure data(std::string reason) { return {std::move(reason), kind::data}; }
  static failure resource(std::string reason) { return {std::move(reason), kind::resource}; }
  static failure classed(std::string reason, bool resource) {
    return {std::move(reason), resource ? kind::resource : kind::data};
  }
  // A system call's failure, classed by its errno (is_resource_error).
  static failure from_errno(std::string reason, int error);

  explicit operator bool() const { return !reason.empty(); }
  bool is_resource() const { return of == kind::resource; }
};
