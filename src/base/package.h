// The program's output type: packages pinned at versions, and the problems
// apt's answers showed while they were found. Shared by the lister, the
// resolver and the install.
#pragma once

#include <forward_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet {

// One pin: a package at a version, with the ":ARCH" it was asked with and
// where it came from. The lister, the install and pin-dockerfile hand this
// one type on to every printer, so nothing is paired or split again later.
struct AptPackage {
  // Why the pin is there.
  enum Origin {
    kAsked,       // a name asked for; Asked is that name as given
    kProvider,    // the provider of a purely virtual name; Asked is the virtual name as apt wrote it
    kDependency,  // brought in by an install (install-list, -closure); Asked is empty
  };

  AptPackage() = default;
  AptPackage(std::string name, std::string version, std::string arch = {})
      : Name(std::move(name)), Version(std::move(version)), Arch(std::move(arch)) {}

  std::string Name;
  std::string Version;
  // The ":ARCH" of the name asked for that this package answers, or empty.
  std::string Arch;
  // apt knows this version only from this machine's installed package: its
  // record names no file that a configured archive delivers.
  bool InstalledOnly = false;
  Origin origin = kAsked;
  std::string Asked;
  bool operator==(const AptPackage&) const = default;

  // "NAME[:ARCH]=VERSION", as apt-get and a Dockerfile take it.
  std::string Pinned() const { return Name + Arch + "=" + Version; }
};

struct AptPackages {
  std::vector<AptPackage> Items;
  // "name=version" items joined by single blanks.
  std::string Serialize() const;
};

// The problems that apt's answers showed, in the order met; reported joined
// by line feeds. Moving keeps the views of the texts it holds.
class AptProblems {
 public:
  AptProblems() = default;
  AptProblems(AptProblems&&) = default;
  AptProblems& operator=(AptProblems&&) = default;
  AptProblems(const AptProblems&) = delete;
  AptProblems& operator=(const AptProblems&) = delete;

  // A view into an answer that outlives the list: kept as a view, so that an
  // answer of many thousand problem lines costs one small entry per line.
  void AddView(std::string_view text) { order_.push_back(text); }
  // A text made here, kept by the list itself.
  void Add(std::string text) {
    owned_.push_front(std::move(text));
    order_.push_back(owned_.front());
  }
  bool Empty() const { return order_.empty(); }
  const std::vector<std::string_view>& Texts() const { return order_; }
  std::string Joined() const;

 private:
  std::vector<std::string_view> order_;
  std::forward_list<std::string> owned_;  // a list never moves its elements
};

}  // namespace brimlet
