// sandbox_run: runs a program under the seccomp filters that systemd builds for
// a unit's SystemCallFilter= (an allow list), ProtectClock=,
// RestrictAddressFamilies= and MemoryDenyWriteExecute=, where systemd itself
// cannot start the unit.
//
//   sandbox_run --syscalls FILE [--refuse FILE] [--address-families AF_INET,AF_INET6|none]
//               [--deny-write-execute] -- PROGRAM [ARGS...]
//
// --syscalls names the allowed system calls, one a line. A call outside the
// list ends the process with SIGSYS, as systemd does without
// SystemCallErrorNumber=; so do calls of another architecture
// (SystemCallArchitectures=native). Calls named by --refuse fail with EPERM
// (ProtectClock= refuses the @clock calls so). A socket of a family outside the
// list fails with EAFNOSUPPORT (with "none", every socket() fails so, as under
// RestrictAddressFamilies=none; sockets passed in are untouched); writable and executable memory fails with
// EPERM. Names unknown on this architecture are skipped, as systemd skips them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <linux/prctl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "sandbox_run: %s\n", what.c_str());
  return 125;
}

struct Family {
  const char* name;
  int value;
};
constexpr Family Families[] = {
    {"AF_UNIX", AF_UNIX}, {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6},
    {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
};

bool ParseFamilies(const std::string& list, std::set<int>& out) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    bool known = false;
    for (const Family& f : Families)
      if (name == f.name) {
        out.insert(f.value);
        known = true;
      }
    if (!known) return false;
    start = end + 1;
  }
  return !out.empty();
}

bool ReadNames(const std::string& file, std::vector<std::string>& names) {
  std::ifstream in(file);
  if (!in) return false;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  return !in.bad();
}

// The syscall allow list: everything else kills the process.
int LoadAllowList(const std::vector<std::string>& names) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (!ctx) return -ENOMEM;
  int rc = 0;
  for (const std::string& name : names) {
    int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr == __NR_SCMP_ERROR) continue;
    rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0);
    if (rc < 0 && rc != -EEXIST) break;
    rc = 0;
  }
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  return rc;
}

// A second filter, as systemd loads one per setting; the kernel applies the
// strictest answer of all filters.
int LoadRestrictions(const std::vector<std::string>& refused, const std::set<int>& families, bool no_sockets,
                     bool deny_write_execute) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return -ENOMEM;
  int rc = 0;
  auto add = [&](int errnum, int nr, scmp_arg_cmp cmp) {
    if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(errnum), nr, 1, cmp);
  };
  for (const std::string& name : refused) {
    int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr != __NR_SCMP_ERROR && rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0);
  }
  if (no_sockets && rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 0);
  if (!families.empty()) {
    // Below the first allowed family, above the last, and every gap between.
    int first = *families.begin();
    int last = *families.rbegin();
    add(EAFNOSUPPORT, SCMP_SYS(socket), SCMP_A0(SCMP_CMP_LT, static_cast<scmp_datum_t>(first)));
    add(EAFNOSUPPORT, SCMP_SYS(socket), SCMP_A0(SCMP_CMP_GT, static_cast<scmp_datum_t>(last)));
    for (int f = first + 1; f < last; ++f)
      if (!families.count(f)) add(EAFNOSUPPORT, SCMP_SYS(socket), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(f)));
  }
  if (deny_write_execute) {
    add(EPERM, SCMP_SYS(mmap),
        SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_WRITE | PROT_EXEC, PROT_WRITE | PROT_EXEC));
    add(EPERM, SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
    add(EPERM, SCMP_SYS(pkey_mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
    add(EPERM, SCMP_SYS(shmat), SCMP_A2(SCMP_CMP_MASKED_EQ, SHM_EXEC, SHM_EXEC));
  }
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string syscalls_file, refused_file;
  std::set<int> families;
  bool no_sockets = false;
  bool deny_write_execute = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    } else if (arg == "--syscalls" && i + 1 < argc) {
      syscalls_file = argv[++i];
    } else if (arg == "--refuse" && i + 1 < argc) {
      refused_file = argv[++i];
    } else if (arg == "--address-families" && i + 1 < argc && argv[i + 1] == std::string("none")) {
      no_sockets = true;
      ++i;
    } else if (arg == "--address-families" && i + 1 < argc) {
      if (!ParseFamilies(argv[++i], families)) return Fail("unknown address family in " + std::string(argv[i]));
    } else if (arg == "--deny-write-execute") {
      deny_write_execute = true;
    } else {
      return Fail("usage: sandbox_run --syscalls FILE [--refuse FILE] [--address-families LIST] "
                  "[--deny-write-execute] -- PROGRAM [ARGS...]");
    }
  }
  if (syscalls_file.empty() || i >= argc) return Fail("a syscall list and a program are needed");

  std::vector<std::string> names, refused;
  if (!ReadNames(syscalls_file, names) || names.empty()) return Fail("no system call named in " + syscalls_file);
  if (!refused_file.empty() && !ReadNames(refused_file, refused)) return Fail("cannot read " + refused_file);

  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail(std::string("no_new_privs: ") + std::strerror(errno));
  if (int rc = LoadRestrictions(refused, families, no_sockets, deny_write_execute); rc < 0)
    return Fail(std::string("restriction filter: ") + std::strerror(-rc));
  if (int rc = LoadAllowList(names); rc < 0) return Fail(std::string("allow list: ") + std::strerror(-rc));
  execv(argv[i], argv + i);
  return Fail(std::string("cannot run ") + argv[i] + ": " + std::strerror(errno));
}
