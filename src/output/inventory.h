// The unit's chip inventory (--inventory=FILE): one small JSON document with the last known
// state of each of the unit's twelve chip places, its last upgrade and its last board test,
// updated by every run from its own result document for the places the run acted on alone.
// Its format is described in docs/inventory.md.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>

// The largest inventory file read: twelve places with the longest image path and reasons.
constexpr size_t Q7_INVENTORY_MAX_BYTES = 256 * 1024;
// The name of the inventory's metrics file, beside the program's own --metrics file.
constexpr const char* Q7_INVENTORY_METRICS_NAME = "q7-inventory.prom";

// What reading an inventory file found.
enum Q7_inventory_read : int {
    Q7_INVENTORY_READ,    // a good inventory, now in the document
    Q7_INVENTORY_NONE,    // no file: the document is an empty inventory
    Q7_INVENTORY_BAD,     // a file that is not an inventory: the document is an empty one
    Q7_INVENTORY_FAILED,  // the file could not be read (errno set)
};

// Whether `document` is an inventory in every part: the kind and format, the twelve places
// each once and in order, every record null or of its keys' types and sizes.
bool Q7_inventory_valid(const nlohmann::ordered_json& document);

// Reads the inventory at `path` into `document`, bounded by Q7_INVENTORY_MAX_BYTES.
Q7_inventory_read Q7_read_inventory(const char* path, nlohmann::ordered_json& document);

// Updates the places a result document says its run acted on: the upgrade's chips that it
// reached, the board test's and the bench station's chips. `document` is an inventory.
void Q7_inventory_apply(nlohmann::ordered_json& document, const nlohmann::ordered_json& result);

// Reads the inventory at `path` (a file that is not one is renamed to FILE.bad after a "!!! "
// line, and a new one started), applies the result document and writes it back atomically;
// then, when `metrics_path` is not null, writes the inventory's metrics file there. 0, or -1
// after a "!!! " line when a file could not be read or written (the inventory is then left
// as it was).
int Q7_update_inventory(const char* path, const char* metrics_path,
                        const nlohmann::ordered_json& result);
