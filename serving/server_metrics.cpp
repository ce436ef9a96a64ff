#include "serving/server_metrics.h"

#include <vector>

#include "serving/routes.h"
#include "storing/tilejson.h"

namespace {

// The statuses counted on their own; the rest as "other" (0).
const int statuses[] = {200, 204, 304, 400, 404, 405, 500, 503, 0, 0};
const double buckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                          0.05,   0.1,   0.25,   0.5,   1,    2.5};

}  // namespace

void GServerMetrics::count(const std::string& label, int status, double seconds) {
    const std::vector<std::string>& labels = routeLabels();
    int k = 0;
    const int last = static_cast<int>(labels.size()) - 1;  // "other"
    while (k < last && k < labelCount - 1 && label != labels[static_cast<std::size_t>(k)]) ++k;
    int s = 0;
    while (s < statusCount - 2 && statuses[s] != status) ++s;
    ++requests[k][s];
    int b = 0;
    while (b < bucketCount && seconds > buckets[b]) ++b;
    ++latency[b];
    latencyMicros += static_cast<std::uint64_t>(seconds * 1e6);
}

std::string GServerMetrics::requestsText() const {
    const std::vector<std::string>& labels = routeLabels();
    std::string text;
    text += "# HELP jamtiles_requests_total HTTP requests answered, by kind and status.\n";
    text += "# TYPE jamtiles_requests_total counter\n";
    for (std::size_t k = 0; k < labels.size() && k < labelCount; ++k) {
        for (int s = 0; s < statusCount - 1; ++s) {
            const std::uint64_t value = requests[k][s].load();
            if (value == 0) continue;
            const std::string status = statuses[s] == 0 ? "other" : std::to_string(statuses[s]);
            text += "jamtiles_requests_total{kind=\"" + labels[k] + "\",status=\"" + status +
                    "\"} " + std::to_string(value) + "\n";
        }
    }
    text += "# HELP jamtiles_request_seconds Time from a request's arrival to its response.\n";
    text += "# TYPE jamtiles_request_seconds histogram\n";
    std::uint64_t cumulative = 0;
    for (int b = 0; b <= bucketCount; ++b) {
        cumulative += latency[b].load();
        text += "jamtiles_request_seconds_bucket{le=\"" +
                (b == bucketCount ? std::string("+Inf") : numberText(buckets[b])) + "\"} " +
                std::to_string(cumulative) + "\n";
    }
    text += "jamtiles_request_seconds_sum " + numberText(latencyMicros.load() / 1e6) + "\n";
    text += "jamtiles_request_seconds_count " + std::to_string(cumulative) + "\n";
    return text;
}
