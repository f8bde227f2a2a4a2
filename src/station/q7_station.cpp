// The q7-station program on the control unit.
#include "station/station.h"

int main(int argc, char* argv[]) {
    return q7_station_main(argc, argv);
}
