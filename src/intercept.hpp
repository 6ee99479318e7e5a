// Intercept solution: can a UAV, flying straight at its speed, meet a target that keeps its speed
// and heading, and where and when.
//
// Flat earth, 111 km per degree; candidate meeting times every 0.5 minutes up to 60 minutes. The
// chosen time is the candidate at which the UAV's flight time to the target's predicted position
// differs least from the candidate itself (the earliest of equals); the meeting counts as
// reachable when that difference is under 2 minutes. The arithmetic is done in a fixed order so
// that every platform gives the same bits (the build also forbids fused multiply-add).
//
// Pure functions, safe from any thread.
#pragma once

#include <string>

namespace brantover::app {

struct LatLon {
    double lat = 0;  // degrees
    double lon = 0;  // degrees

    friend bool operator==(const LatLon&, const LatLon&) = default;
};

struct InterceptResult {
    bool reachable = false;
    LatLon intercept_pos;    // the target's predicted position at `eta_mins`
    double eta_mins = 0;     // a multiple of 0.5 from 0.5 to 60, or 0 for a UAV that cannot move
    double distance_km = 0;  // from the UAV to `intercept_pos`

    friend bool operator==(const InterceptResult&, const InterceptResult&) = default;
};

// Speeds in km/h, positions in degrees, heading in degrees from north, clockwise. A UAV speed of
// zero or less gives an unreachable result at the target's position with time and distance 0.
// Never fails.
InterceptResult compute_intercept(double uav_lat, double uav_lon, double uav_speed, double target_lat,
                                  double target_lon, double target_speed, double target_heading);

// {"reachable":true,"intercept_pos":{"lat":…,"lon":…},"eta_mins":…,"distance_km":…}; numbers as
// the shortest text that reads back as the same value, null when not finite.
std::string serialize_intercept_result(const InterceptResult& result);
std::string serialize_lat_lon(const LatLon& pos);

}  // namespace brantover::app
