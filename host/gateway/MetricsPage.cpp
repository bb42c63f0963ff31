/*
 * Builds the whole metrics page as one string, in two steps. First each device's figures are
 * copied under that device's lock, then the text is formatted from the copies with no lock held,
 * so a slow page does not hold up a device's thread. The page goes family by family, with an inner
 * loop over the devices, because the text format wants all lines of a metric together below its
 * HELP and TYPE.
 */
#include <charconv>
#include <cmath>

#include "DeviceRun.h"
#include "Metrics.h"

std::string MetricsPage(std::vector<std::unique_ptr<DeviceRun>> &all, const MqttClient &mqtt)
{
    // A copy of each device's figures, taken under its lock.
    struct Figures {
        // Owned copies, since the formatting below runs after the lock is released.
        std::string name;
        std::vector<std::pair<std::string, Json>> values;
        uint64_t requests, failedRequests, cycles, restarts;
        double cycleSeconds;
        bool online;
    };
    std::vector<Figures> devices;
    devices.reserve(all.size());
    for (auto &d : all) {
        // Held for one device at a time: the figures of one device agree with each other, but two
        // devices may be caught at slightly different moments.
        std::lock_guard<std::mutex> lock(d->lock);
        // A stuck device counts as down even while its online flag is still set. The values start
        // empty and are filled below, still under the lock.
        Figures f{d->config->name, {},          d->requests,     d->failedRequests,
                  d->cycles,       d->restarts, d->cycleSeconds, d->online && !d->stuck};
        // The config's tags and the run's tags are matched by index, so both lists must keep the
        // same order and the config's must be at least as long.
        for (size_t i = 0; i < d->tags.size(); ++i)
            f.values.emplace_back(d->config->tags[i].name, d->tags[i].reading.value);
        devices.push_back(std::move(f));
    }
    std::string page;
    // Must be called once for each metric, before its first sample line.
    auto family = [&](const char *name, const char *type, const char *help) {
        page += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    // NaN and the infinities are spelled as the text format has them. For the rest, to_chars gives
    // the shortest text that reads back as the same double, whatever the locale: 0.1 stays "0.1".
    // That takes 24 characters at most, so the buffer suffices and the error code is not looked
    // at.
    auto number = [](double v) {
        if (std::isnan(v)) return std::string("NaN");
        if (std::isinf(v)) return std::string(v > 0 ? "+Inf" : "-Inf");
        char buf[40];
        auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        return std::string(buf, end);
    };
    family("modbus_tag_value", "gauge", "The last value read of a tag (an array by element).");
    for (const Figures &d : devices)
        for (const auto &[tag, v] : d.values) {
            std::string labels = "device=\"" + MetricLabel(d.name) + "\",tag=\"" + MetricLabel(tag) + "\"";
            // Booleans become 1 or 0. A null, a string or an object gives no line at all, so a tag
            // without a number is absent from the page rather than shown as 0.
            if (v.is_number() || v.is_boolean()) {
                page += "modbus_tag_value{" + labels + "} " + number(v.is_boolean() ? v.get<bool>() : v.get<double>()) +
                        "\n";
            } else if (v.is_array()) {
                // The element label is the index in the array, and skipped elements keep their
                // place: [5, null, true] gives element "0" with 5 and element "2" with 1.
                for (size_t k = 0; k < v.size(); ++k)
                    if (v[k].is_number() || v[k].is_boolean())
                        page += "modbus_tag_value{" + labels + ",element=\"" + std::to_string(k) + "\"} " +
                                number(v[k].is_boolean() ? v[k].get<bool>() : v[k].get<double>()) + "\n";
            }
        }
    family("modbus_requests_total", "counter", "Requests a device's polls sent.");
    for (const Figures &d : devices)
        page += "modbus_requests_total{device=\"" + MetricLabel(d.name) + "\"} " + std::to_string(d.requests) + "\n";
    family("modbus_request_errors_total", "counter", "Requests of a device's polls that failed.");
    for (const Figures &d : devices)
        page += "modbus_request_errors_total{device=\"" + MetricLabel(d.name) + "\"} " +
                std::to_string(d.failedRequests) + "\n";
    family("modbus_cycles_total", "counter", "Poll cycles a device completed.");
    for (const Figures &d : devices)
        page += "modbus_cycles_total{device=\"" + MetricLabel(d.name) + "\"} " + std::to_string(d.cycles) + "\n";
    family("modbus_worker_restarts_total", "counter",
           "Times a device's communication could not start and was tried again.");
    for (const Figures &d : devices)
        page +=
            "modbus_worker_restarts_total{device=\"" + MetricLabel(d.name) + "\"} " + std::to_string(d.restarts) + "\n";
    // These two belong to the broker connection and not to a device, so their samples carry no
    // label.
    const uint64_t published = mqtt.Published(), connections = mqtt.Connections();
    family("mqtt_messages_published_total", "counter", "Messages the gateway handed to the broker connection.");
    page += "mqtt_messages_published_total " + std::to_string(published) + "\n";
    family("mqtt_connections_total", "counter", "Broker connections made, first ones and reconnections.");
    page += "mqtt_connections_total " + std::to_string(connections) + "\n";
    family("modbus_cycle_seconds", "gauge", "How long a device's last poll cycle took.");
    for (const Figures &d : devices)
        page += "modbus_cycle_seconds{device=\"" + MetricLabel(d.name) + "\"} " + number(d.cycleSeconds) + "\n";
    family("modbus_device_up", "gauge", "1 when a device's last cycle read anything, else 0.");
    for (const Figures &d : devices)
        page += "modbus_device_up{device=\"" + MetricLabel(d.name) + "\"} " + (d.online ? "1" : "0") + "\n";
    return page;
}
