#include "apt.h"

#include "apt_internal.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "format.h"
#include "names.h"
#include "warning.h"

namespace brimlet {

namespace {

// Where the line that holds text, a view into out, begins.
size_t lineStart(std::string_view out, std::string_view text) {
  const std::less_equal<const char*> notAfter;
  if (!notAfter(out.data(), text.data()) || !notAfter(text.data(), out.data() + out.size())) return 0;
  const size_t newline = out.rfind('\n', static_cast<size_t>(text.data() - out.data()));
  return newline == std::string_view::npos ? 0 : newline + 1;
}

// Runs apt-cache show for names and walks its answer, resolving virtual
// names when asked to.
Expected<ShowReading> readShow(Executor& executor, const std::vector<std::string>& names, bool resolve) {
  const Command show = ShowCommand(names);
  Expected<ExecutionPtr> ran = ExecSuccessful(executor, show.name, show.args);
  if (!ran) return Unexpected(std::move(ran).error());
  const ExecutionPtr execution = *ran;

  const std::string_view out = execution->CombinedOut;
  if (!resolve) return WalkAnswer(out, Resolver());
  bool hinted = false;
  const Resolver resolver = [&](std::string_view name) {
    // The walk's names are views into the answer, so the first tells where
    // the rest of them are.
    if (!hinted) PrefetchResolvers(executor, out, lineStart(out, name));
    hinted = true;
    return GetNonVirtualPackage(executor, name);
  };
  Expected<ShowReading> walked = WalkAnswer(out, resolver);
  // After a failure the walk asked for no more resolvers: those started ahead end now.
  executor.DropPrefetched();
  return walked;
}

// Every name asked for must come back as a record of its package or as a
// purely-virtual notice: apt words some failures as notices that are not
// read as problems, and a name it passes over must not vanish from the line.
void accountForNames(const std::vector<std::string>& names, const ShowReading& reading, AptProblems& problems) {
  std::unordered_set<std::string_view> accounted;
  for (const ShownRecord& r : reading.records) accounted.insert(r.pin.Name);
  for (const VirtualName& v : reading.virtuals) accounted.insert(PackageNameOf(v.name));
  std::unordered_set<std::string_view> reported;
  for (const std::string& name : names) {
    if (accounted.count(PackageNameOf(name)) == 0 && reported.insert(name).second)
      problems.Add(Sprintf("apt-cache gave no record for package '%s'", name));
  }
}

// The resolver names the provider apt lists first, at whichever version apt
// lists first; the version is taken from a show run of the providers, which
// gives each at the version apt would install.
Expected<void> pinProviders(Executor& executor, std::vector<AptPackage>& providers, AptProblems& problems) {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> met;
  for (const AptPackage& p : providers) {
    if (met.insert(p.Name).second) names.push_back(p.Name);
  }
  Expected<ShowReading> reading = readShow(executor, names, false);
  if (!reading) return Unexpected(std::move(reading).error());
  if (!reading->problems.Empty()) {
    problems.Add(reading->problems.Joined());
    return {};
  }
  std::unordered_map<std::string_view, const AptPackage*> records;
  for (const ShownRecord& r : reading->records) records.emplace(r.pin.Name, &r.pin);
  std::unordered_set<std::string_view> reported;
  for (AptPackage& p : providers) {
    auto it = records.find(PackageNameOf(p.Name));
    if (it != records.end()) {
      p.Version = it->second->Version;
      p.InstalledOnly = it->second->InstalledOnly;
    } else if (reported.insert(p.Name).second) {
      problems.Add(Sprintf("apt-cache gave no record for provider '%s'", p.Name));
    }
  }
  return {};
}

// The pins of the records: each answers a name of its package, one record
// for each time a name was given, and takes that name's ":ARCH". A record
// answers first a name asked with its own architecture ("x:i386" for a
// record of Architecture i386), then one whose ":ARCH" no record has
// (none, ":any", or the machine's own for an "Architecture: all" record),
// then any name still unanswered, each in the order given. apt names each
// record's package and architecture, so the name is found by what the
// record is, not by where it stands.
std::vector<AptPackage> answeredNames(const std::vector<std::string>& names, std::vector<ShownRecord>& records) {
  // Each package's names, one of each ":ARCH" form in the order given, with
  // how many times that form is still to be answered.
  struct Form {
    std::string_view name;
    size_t left = 0;
  };
  std::unordered_map<std::string_view, std::vector<Form>> forms;
  for (const std::string& name : names) {
    std::vector<Form>& of = forms[PackageNameOf(name)];
    auto same = std::find_if(of.begin(), of.end(), [&](const Form& f) { return ArchOf(f.name) == ArchOf(name); });
    if (same == of.end()) same = of.insert(of.end(), Form{name, 0});
    ++same->left;
  }
  // Each package's records' architectures, each once.
  std::unordered_map<std::string_view, std::vector<std::string_view>> archs;
  for (const ShownRecord& r : records) {
    std::vector<std::string_view>& of = archs[r.pin.Name];
    if (!r.architecture.empty() && std::find(of.begin(), of.end(), r.architecture) == of.end())
      of.push_back(r.architecture);
  }
  // Whether a name's ":ARCH" is the architecture arch.
  const auto namesArch = [](std::string_view name, std::string_view arch) {
    const std::string_view given = ArchOf(name);
    return !given.empty() && given.substr(1) == arch;
  };
  // The name each record answers, found before any record is moved.
  std::vector<std::string_view> answered(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const ShownRecord& r = records[i];
    auto found = forms.find(r.pin.Name);
    if (found == forms.end()) continue;
    std::vector<Form>& of = found->second;
    // The first name still to be answered that pred accepts.
    const auto pick = [&](auto pred) {
      return std::find_if(of.begin(), of.end(), [&](const Form& f) { return f.left > 0 && pred(f); });
    };
    const std::vector<std::string_view>& taken = archs[r.pin.Name];
    auto form = pick([&](const Form& f) { return namesArch(f.name, r.architecture); });
    if (form == of.end()) {
      form = pick([&](const Form& f) {
        return std::none_of(taken.begin(), taken.end(), [&](std::string_view a) { return namesArch(f.name, a); });
      });
    }
    if (form == of.end()) form = pick([](const Form&) { return true; });
    if (form == of.end()) continue;  // more records than names: apt's own, with no ":ARCH"
    --form->left;
    answered[i] = form->name;
  }
  std::vector<AptPackage> pins;
  pins.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    AptPackage pin = std::move(records[i].pin);
    pin.Arch = std::string(ArchOf(answered[i]));
    pin.Asked = answered[i].empty() ? pin.Name : std::string(answered[i]);
    pins.push_back(std::move(pin));
  }
  return pins;
}

// Sorts stably by name. The records are large, so the sort moves their
// indices and each record moves once; a list in order already stays.
void sortByName(std::vector<AptPackage>& items) {
  const auto byName = [](const AptPackage& a, const AptPackage& b) { return a.Name < b.Name; };
  if (std::is_sorted(items.begin(), items.end(), byName)) return;
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return byName(items[a], items[b]); });
  std::vector<AptPackage> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace
Command ShowCommand(const std::vector<std::string>& names) {
  Command c{"apt-cache", {"--quiet=0", "--no-all-versions", "show"}};
  c.args.insert(c.args.end(), names.begin(), names.end());
  return c;
}

Expected<AptListing> ListAptPackages(Executor& executor, const std::vector<std::string>& names) {
  Expected<ShowReading> reading = readShow(executor, names, true);
  if (!reading) return Unexpected(std::move(reading).error());
  AptProblems& problems = reading->problems;
  if (problems.Empty()) accountForNames(names, *reading, problems);
  std::vector<AptPackage> providers;
  // cppcheck-suppress constVariable ; the provider is moved out of it
  for (VirtualName& v : reading->virtuals)
    if (v.provider) providers.push_back(std::move(*v.provider));
  if (problems.Empty() && !providers.empty()) {
    Expected<void> pinned = pinProviders(executor, providers, problems);
    if (!pinned) return Unexpected(std::move(pinned).error());
  }

  AptListing listing;
  std::vector<AptPackage>& items = listing.packages.Items;
  items = answeredNames(names, reading->records);
  for (auto& p : providers) items.push_back(std::move(p));
  sortByName(items);
  listing.problems = std::move(problems);
  return listing;
}

Expected<AptPackages> GetAptPackages(Executor& executor, const std::vector<std::string>& names) {
  Expected<AptListing> listing = ListAptPackages(executor, names);
  if (!listing) return Unexpected(std::move(listing).error());
  if (!listing->problems.Empty()) {
    return FailLine(
        Sprintf("Encountered error resolving some or all package names, see combined "
                "std[out,err] below.\n%s",
                listing->problems.Joined()));
  }
  std::unordered_set<std::string> warned;
  for (const AptPackage& p : listing->packages.Items) {
    if (!p.InstalledOnly) continue;
    std::string warning = InstalledOnlyWarning(p);
    if (warned.insert(warning).second) Warn(warning);
  }
  return std::move(listing->packages);
}

std::string InstalledOnlyWarning(const AptPackage& pin) {
  return Sprintf(
      "%s=%s: only this machine's installed package has this version; no configured "
      "archive can deliver it",
      pin.Name, pin.Version);
}

}  // namespace brimlet
