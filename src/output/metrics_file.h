// The metrics file of a run (--metrics=FILE): the run's result document (docs/result-file.md)
// in the Prometheus text exposition format, for node_exporter's textfile collector. The
// metrics only read the document; every verdict in them is the document's. Their names,
// labels and meaning are described in docs/metrics.md.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

// The exposition text of a result document: the run's metrics, and those of the upgrade or the
// board test as its "program" says. Each sample is read from the document's keys and is left
// out when its key is missing, null or not of its type and range; empty when the document is
// not a result document (not an object naming its program).
std::string Q7_metrics_text(const nlohmann::ordered_json& result_document);

// Makes the exposition text the whole contents of `path` through a temporary file beside it,
// renamed over it (a collector sees the old metrics or the new, never a part). 0, or -1 after
// a "!!! " line naming the file, which is then left as it was.
int Q7_write_metrics(const char* path, const nlohmann::ordered_json& result_document);

// The exposition text of the unit's inventory (output/inventory.h): the facts of each chip
// place a run has written, labelled by the place alone (docs/metrics.md).
std::string Q7_inventory_metrics_text(const nlohmann::ordered_json& inventory);

// Makes the inventory's exposition text the whole contents of `path`, atomically as above.
// 0, or -1 after a "!!! " line.
int Q7_write_inventory_metrics(const char* path, const nlohmann::ordered_json& inventory);
