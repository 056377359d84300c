/*
 * Counts what the server does and writes the totals in Prometheus's text format. The frequent
 * events, 200 answers and deliveries, add to atomic counters in a shard picked per thread, so
 * threads seldom contend; error answers and process ends go into maps under a mutex. text() sums
 * the shards, copies the maps and adds the gauges its caller passes in.
 */
#include "server/ServerMetrics.h"

#include <cmath>
#include <cstdio>

namespace push_server {

namespace {

// Relaxed order is enough because no other data is published through these counters. A scrape
// during a delivery may therefore see one of its counters raised and another not yet.
constexpr auto kRelaxed = std::memory_order_relaxed;

// A label value with \, " and newlines escaped.
std::string labelValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // An unescaped quote would end the label early: a"b has to be written as a\"b.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Six significant digits: 0.25 stays 0.25, and 1234567 becomes 1.23457e+06.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Goes once before the samples of a metric. The help text is written unescaped, so it must hold no
// newline or backslash.
void header(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// The position of a name is its index in Shard::deliveries, for counting and printing alike, and
// the loops run to kStatuses, so the table needs that many entries.
const char* const kStatusNames[] = {"shown", "not-displayed", "expired"};

}  // namespace

// kShards marks a thread that has no shard yet; its first call takes the next one in turn and
// keeps it. With more threads than shards some share one, which is why the counters are atomic all
// the same.
ServerMetrics::Shard& ServerMetrics::shard() {
  thread_local std::size_t index = kShards;
  if (index == kShards)
    index = nextShard_.fetch_add(1, kRelaxed) % kShards;
  return shards_[index];
}

void ServerMetrics::answered(int status, const std::string& reason) {
  if (status == 200) {
    shard().ok.fetch_add(1, kRelaxed);
    return;
  }
  std::lock_guard lock(mutex_);
  ++errors_[{status, reason}];
}

void ServerMetrics::observe(Histogram& histogram, double seconds) {
  // Written as a negation so that NaN becomes 0 too, not just negative values, which would wrap in
  // the unsigned sum below.
  if (!(seconds >= 0))
    seconds = 0;
  std::size_t bucket = 0;
  // A value equal to a bound stays in that bound's bucket, as the le label promises. One above the
  // last bound ends at index kBounds.size(), the +Inf bucket.
  while (bucket < kBounds.size() && seconds > kBounds[bucket])
    ++bucket;
  histogram.buckets[bucket].fetch_add(1, kRelaxed);
  // The sum is kept in whole microseconds so that an integer add will do: 0.0123456 s adds 12346.
  histogram.sumMicros.fetch_add(static_cast<std::uint64_t>(std::llround(seconds * 1e6)), kRelaxed);
}

void ServerMetrics::delivered(const std::string& status,
                              double deliverySeconds,
                              double pushToShownSeconds) {
  Shard& mine = shard();
  for (std::size_t i = 0; i < kStatuses; ++i) {
    if (status == kStatusNames[i]) {
      mine.deliveries[i].fetch_add(1, kRelaxed);
      break;
    }
  }
  // The duration is recorded for any status, even one that matched no name above.
  observe(mine.delivery, deliverySeconds);
  if (status == "shown")
    observe(mine.pushToShown, pushToShownSeconds);
}

void ServerMetrics::processEnded(const std::string& reason) {
  std::lock_guard lock(mutex_);
  ++processEnds_[reason];
}

void ServerMetrics::appendHistogram(std::string& out,
                                    const char* name,
                                    const char* help,
                                    Histogram Shard::*which) const {
  header(out, name, "histogram", help);
  std::array<std::uint64_t, kBuckets> counts{};
  std::uint64_t sumMicros = 0;
  for (const Shard& one : shards_) {
    const Histogram& histogram = one.*which;
    for (std::size_t i = 0; i < kBuckets; ++i)
      counts[i] += histogram.buckets[i].load(kRelaxed);
    sumMicros += histogram.sumMicros.load(kRelaxed);
  }
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    // Buckets are stored separately and added up only here: counts of 2, 1 and 0 are printed as 2,
    // 3 and 3. The last total also serves as _count, so the two always agree.
    cumulative += counts[i];
    out += name;
    out += "_bucket{le=\"";
    out += i < kBounds.size() ? number(kBounds[i]) : std::string("+Inf");
    out += "\"} " + std::to_string(cumulative) + "\n";
  }
  out += std::string(name) + "_sum " + number(static_cast<double>(sumMicros) / 1e6) + "\n";
  out += std::string(name) + "_count " + std::to_string(cumulative) + "\n";
}

std::string ServerMetrics::text(const MetricsGauges& gauges) const {
  std::string out;
  out.reserve(4096);
  std::uint64_t ok = 0;
  std::array<std::uint64_t, kStatuses> deliveries{};
  for (const Shard& one : shards_) {
    ok += one.ok.load(kRelaxed);
    for (std::size_t i = 0; i < kStatuses; ++i)
      deliveries[i] += one.deliveries[i].load(kRelaxed);
  }
  std::map<std::pair<int, std::string>, std::uint64_t> errors;
  std::map<std::string, std::uint64_t> ends;
  {
    // The lock covers just the copies; the text is built after it is released, so threads
    // recording errors do not wait for the formatting.
    std::lock_guard lock(mutex_);
    errors = errors_;
    ends = processEnds_;
  }

  const char* requests = "notification_host_requests_total";
  header(out, requests, "counter",
         "Provider API requests answered, by HTTP status and APNs reason (empty for 200).");
  out += std::string(requests) + "{status=\"200\",reason=\"\"} " + std::to_string(ok) + "\n";
  for (const auto& [key, count] : errors)
    out += std::string(requests) + "{status=\"" + std::to_string(key.first) + "\",reason=\"" +
           labelValue(key.second) + "\"} " + std::to_string(count) + "\n";

  const char* delivered = "notification_host_deliveries_total";
  header(out, delivered, "counter", "Deliveries recorded since the start, by their status.");
  for (std::size_t i = 0; i < kStatuses; ++i)
    out += std::string(delivered) + "{status=\"" + kStatusNames[i] + "\"} " +
           std::to_string(deliveries[i]) + "\n";

  const char* pushes = "notification_host_pushes";
  header(out, pushes, "gauge", "Pushes in the push log, by status.");
  for (const auto& [status, count] : gauges.pushesByStatus)
    out += std::string(pushes) + "{status=\"" + labelValue(status) + "\"} " +
           std::to_string(count) + "\n";

  appendHistogram(out, "notification_host_delivery_duration_seconds",
                  "Time a delivery took on the device (the extension's run included).",
                  &Shard::delivery);
  appendHistogram(out, "notification_host_push_to_shown_seconds",
                  "Time from a push's arrival to its shown record.", &Shard::pushToShown);

  header(out, "notification_host_queue_waiting", "gauge", "Pushes waiting for delivery.");
  out += "notification_host_queue_waiting " + std::to_string(gauges.queueWaiting) + "\n";
  header(out, "notification_host_queue_running", "gauge", "Deliveries running.");
  out += "notification_host_queue_running " + std::to_string(gauges.queueRunning) + "\n";

  header(out, "notification_host_extension_processes_started_total", "counter",
         "Extension processes started.");
  // Without a processesStarted_ callback the metric is still printed, as 0.
  out += "notification_host_extension_processes_started_total " +
         std::to_string(processesStarted_ ? processesStarted_() : 0) + "\n";
  const char* endedName = "notification_host_extension_processes_ended_total";
  header(out, endedName, "counter", "Extension processes ended, by reason.");
  // The fixed list gives each of these reasons a sample from the first scrape, 0 until it happens.
  // Any other reason passed to processEnded is counted but not printed, so a new one has to be
  // added here.
  for (const char* reason : {"idle", "exited", "memory-limit", "grace-passed", "stopped"}) {
    auto found = ends.find(reason);
    out += std::string(endedName) + "{reason=\"" + reason + "\"} " +
           std::to_string(found == ends.end() ? 0 : found->second) + "\n";
  }

  header(out, "notification_host_push_log_bytes", "gauge",
         "Size of the push log: its file and its write-ahead log.");
  out +=
      "notification_host_push_log_bytes{file=\"db\"} " + std::to_string(gauges.logFileBytes) + "\n";
  out +=
      "notification_host_push_log_bytes{file=\"wal\"} " + std::to_string(gauges.logWalBytes) + "\n";
  return out;
}

}  // namespace push_server
