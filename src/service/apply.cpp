/*
 * Turns a server configuration into running schedules. apply_config stops the earlier tasks,
 * collects the counts of journeys that waited for secrets, and sends each journey through
 * to_journey. From there a journey is scheduled, left waiting with a task that counts its due
 * times, or refused with an error report. The tasks share the ServiceState, while ScheduleTasks
 * carries the waiting counts from one apply to the next.
 */
#include "service/apply.hpp"

#include "core/log.hpp"
#include "core/quoted.hpp"
#include "page/page.hpp"
#include "service/scheduled.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace qn::service {

namespace asio = boost::asio;

// Searching from the end cuts only the last marker: "db@v3" gives "db", and "a@v1@v2" gives
// "a@v1".
std::string secret_name(std::string_view reference) {
  auto at = reference.rfind("@v");
  if (at == std::string_view::npos) return std::string(reference);
  return std::string(reference.substr(0, at));
}

// Delivered secrets are keyed by bare name, so the version is cut off before the lookup. Only
// presence counts: a secret delivered with an empty value is not missing.
bool missing_secrets(const server::HelperConfig& config) {
  for (const auto& j : config.journeys) {
    for (const auto& [own, reference] : j.secrets) {
      if (!config.secrets.contains(secret_name(reference))) return true;
    }
  }
  return false;
}

namespace {
// True when every secret the journey names is among `held`.
bool names_only_held(const server::HelperJourney& journey, const SecretValues& held) {
  // A journey that names no secrets passes, so a resumed configuration schedules it at once.
  for (const auto& [own, reference] : journey.secrets) {
    if (!held.contains(secret_name(reference))) return false;
  }
  return true;
}
}  // namespace

// The checks run in a fixed order, and the first failure is the one reported: interval, timeout,
// target, secrets. Nothing is logged or stored here; apply_config decides what an error means.
Result<std::pair<run::JourneyPlan, Duration>> to_journey(const server::HelperJourney& journey, std::int64_t revision,
                                                         const SecretValues* secrets) {
  auto interval = duration::parse(journey.interval);
  if (!interval) return interval.error();
  auto timeout = duration::parse(journey.timeout);
  if (!timeout) return timeout.error();
  const bool has_browser = journey.browser.has_value() && !journey.browser->is_null();
  const bool has_desktop = journey.desktop.has_value() && !journey.desktop->is_null();
  // Equal flags cover both faults at once: neither target given, or both.
  if (has_browser == has_desktop) return make_error("a journey has either browser or desktop");
  spec::JourneyTarget target;
  if (has_desktop) {
    auto d = server::proto::desktop_from_value(*journey.desktop);
    if (!d) return make_error(fmt::format("desktop: {}", d.error().message));
    target.target = spec::Desktop{d->app};
  } else {
    auto b = server::proto::browser_from_value(*journey.browser);
    if (!b) return make_error(fmt::format("browser: {}", b.error().message));
    spec::Browser browser;
    browser.start_url = b->start_url;
    browser.allow_hosts = b->allow_hosts;
    if (b->viewport) {
      browser.viewport = spec::Viewport{b->viewport->width, b->viewport->height};
      // Parsing has only ensured that the sizes fit a u32; viewport_fault decides whether they are
      // usable.
      if (auto fault = spec::viewport_fault(*browser.viewport)) return make_error(fmt::format("browser: {}", *fault));
    }
    target.target = std::move(browser);
  }
  run::JourneySecrets js;
  // A null pointer and an empty map differ: with null the secrets are listed as withheld and the
  // conversion goes on, with an empty map the first secret named is an error.
  if (secrets) {
    for (const auto& [own, reference] : journey.secrets) {  // ascending own names
      auto name = secret_name(reference);
      auto it = secrets->find(name);
      if (it == secrets->end()) {
        return make_error(fmt::format("secret {} was not delivered to this runner (its grant must select this host)", name));
      }
      // Looked up by the server's name but stored under the journey's own: PASSWORD -> "db@v3"
      // puts the value of "db" under PASSWORD.
      js.values.emplace(own, it->second);
    }
  } else {
    for (const auto& [own, reference] : journey.secrets) js.withheld.insert(own);
  }
  run::JourneyPlan plan;
  plan.name = journey.name;
  plan.script_hash = journey.script_hash;
  plan.script = journey.script;
  plan.target = std::move(target);
  plan.timeout = *timeout;
  plan.revision = revision;
  plan.secrets = std::move(js);
  plan.evidence = journey.evidence;
  // An interval of 200 ms becomes 1 s, one of 5 s stays. The timeout is taken as it is.
  Duration every = *interval > Duration::from_secs(1) ? *interval : Duration::from_secs(1);
  return std::make_pair(std::move(plan), every);
}

void ScheduleTasks::add_waiting(std::string name, std::shared_ptr<MissedRuns> missed, qn::async::Task<void> counting) {
  waiting_.push_back(Waiting{std::move(name), std::move(missed), std::move(counting)});
}

asio::awaitable<std::map<std::string, std::uint64_t>> ScheduleTasks::settle_waiting(const Clock& clock) {
  // The list is taken over before the first suspension, so a wait added meanwhile goes into the
  // fresh list and is left for the next settling.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  // All are aborted before any is awaited, so they wind down together and not one after another.
  for (auto& w : waiting) w.task.abort();
  for (auto& w : waiting) {
    // A journey whose schedule did not convert has no counting task to wait for.
    if (w.task.valid()) co_await w.task.wait();
  }
  // Read once, after the last counting task has ended, so every journey is settled to the same
  // moment and no task still counts alongside settle. Two waits of one name with 3 and 2 missed
  // runs give 5.
  const MonoTime now = clock.now();
  std::map<std::string, std::uint64_t> out;
  for (auto& w : waiting) out[w.name] += w.missed->settle(now);
  co_return out;
}

asio::awaitable<void> apply_config(ScheduleTasks& tasks, std::shared_ptr<ServiceState> state,
                                   const server::HelperConfig& config, ConfigSource source) {
  tasks.abort_all();
  state->clear_journeys();
  // Due times let pass by the journeys that waited for their secrets, until
  // now: each goes to the journey of that name in this configuration.
  auto missed = co_await tasks.settle_waiting(*state->clock);
  // Hands a count out once: if two journeys share a name and 4 runs were missed, the first gets 4
  // and the second 0.
  const auto take_missed = [&missed](const std::string& name) -> std::uint64_t {
    auto it = missed.find(name);
    if (it == missed.end()) return 0;
    const std::uint64_t n = it->second;
    missed.erase(it);
    return n;
  };
  if (source == ConfigSource::pulled) {
    // What the server sends now is all this runner may use: a value it no
    // longer sends was revoked.
    state->set_secrets(SecretValues(config.secrets.begin(), config.secrets.end()));
  }
  // Taken after a pull has replaced the held values, so every journey of this apply is judged
  // against the same set.
  const SecretValues held = state->secrets();
  EngineNeeds needs;
  auto ex = co_await asio::this_coro::executor;
  std::vector<run::RunReport> refused;
  std::size_t waiting = 0;
  for (const auto& journey : config.journeys) {
    // Needs are noted before the conversion, so a waiting or refused journey counts too. A journey
    // without any target counts as a browser one.
    if (journey.desktop.has_value() && !journey.desktop->is_null()) {
      needs.desktop = true;
    } else {
      needs.browser = true;
    }
    if (source == ConfigSource::resumed && !names_only_held(journey, held)) {
      // config.json keeps no secret values: only the next pull can bring
      // them, and only a pull that still withholds one makes an error.
      // Meanwhile its schedule goes on without runs, counting what it misses.
      ++waiting;
      // Starts from the count of the earlier wait, so a second resumed apply does not lose what
      // the first had gathered.
      auto counted = std::make_shared<MissedRuns>(take_missed(journey.name));
      qn::async::Task<void> counting;
      // Converted without secrets only to learn the interval. If even that fails the journey waits
      // without a counting task, and the error is not reported yet.
      if (auto schedule = to_journey(journey, config.revision, nullptr)) {
        counting = qn::async::spawn(ex, count_missed_runs(journey.name, schedule->second, state, counted));
      }
      tasks.add_waiting(journey.name, std::move(counted), std::move(counting));
      continue;
    }
    auto converted = to_journey(journey, config.revision, &held);
    const std::uint64_t waited = take_missed(journey.name);
    if (waited > 0) {
      log::info(kTarget, "runs missed while the journey waited for its secrets; its next report counts them",
                {{"journey", journey.name}, {"missed", waited}});
    }
    if (!converted) {
      auto message = fmt::format("invalid journey in config: {}", converted.error().message);
      log::error(kTarget, message, {{"journey", journey.name}});
      // There is no plan after a failed conversion, so the report is built on the few fields that
      // identify the journey.
      run::JourneyPlan stub;
      stub.name = journey.name;
      stub.script_hash = journey.script_hash;
      stub.revision = config.revision;
      auto report = run::RunReport::error(stub, message);
      report.started_at = state->clock->wall();
      // No run will follow to carry the count, so the error report takes it.
      report.skipped_since_last = waited;
      refused.push_back(std::move(report));
      continue;
    }
    auto& [plan, interval] = *converted;
    // Once per journey and configuration, not at each of its runs.
    if (const spec::Browser* browser = plan.target.browser()) {
      for (const std::string& entry : browser->allow_hosts) {
        if (auto advice = page::allow_hosts_entry_advice(entry)) {
          log::warn(kTarget, fmt::format("allowHosts entry {} {}", qn::quoted(entry), *advice), {{"journey", plan.name}});
        }
      }
    }
    // Taken by its first run that gets a slot, with any skips of its own.
    if (waited > 0) state->restore_skipped(plan.name, waited);
    // The plan is copied into the state first, because the next line moves it into the schedule
    // task.
    state->put_journey(plan.name, AppliedJourney{plan, interval});
    tasks.add(qn::async::spawn(ex, schedule_journey(std::move(plan), interval, state)));
  }
  state->set_needs(needs);
  if (waiting > 0) {
    log::info(kTarget, "journeys that name secrets wait for the next config pull", {{"journeys", waiting}});
  }
  // Queued after the loop, so that waiting on the queue does not delay the start of the valid
  // journeys.
  for (auto& r : refused) co_await queue_result(state, std::move(r));
}

}  // namespace qn::service
