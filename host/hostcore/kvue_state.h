/*
 * The records of a headless viewer connection, shared by the files of the
 * viewer (the connection's calls in kvue.cpp; views, the pointer and
 * pictures of displays in kvue_view.cpp). Only host/hostcore/kvue*.cpp
 * include this header.
 */
#ifndef HOSTCORE_KVUE_STATE_H
#define HOSTCORE_KVUE_STATE_H

#include "host/hostcore/kvue.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvuestate {

struct LayerLUT {
    int32_t counts[4];
    std::vector<double> tables[4];
    unsigned char info[16];
};

struct Display {
    void *part = nullptr;
    std::string popup;
    double affine[6] = {1, 0, 0, 0, 1, 0};
    int32_t autoFit = 0;
    int32_t fits = 0;
    std::map<std::string, std::string> settings;
    bool scrolled = false;
    double scrollX = 0, scrollY = 0;
    int32_t width = 0, height = 0;
};

struct Layer {
    int32_t display;
    std::string file;
};

struct Marker {
    int32_t display = 0, layer = 0;
    std::string label, tip, icon;
    double x = 0, y = 0;
    double rgb[3] = {255, 0, 0};
};

struct Pick {
    int32_t display, layer;
    Kvue_Callback callback;
    void *clientData;
    Kvue_PickDoneCallback done;
    int32_t coordType = 0;
};

struct Registration {
    int32_t object, event;
    Kvue_Callback callback;
    void *clientData;
};

} // namespace kvuestate

struct Kvue_Connection {
    typedef kvuestate::LayerLUT LayerLUT;
    typedef kvuestate::Display Display;
    typedef kvuestate::Layer Layer;
    typedef kvuestate::Marker Marker;
    typedef kvuestate::Pick Pick;
    typedef kvuestate::Registration Registration;
    int32_t nextId = 1;
    std::set<int32_t> selectors;
    std::map<int32_t, Marker> markers;
    std::map<int32_t, LayerLUT> layers; /* look-up tables by layer id */
    std::map<int32_t, Display> displays;
    std::map<int32_t, Layer> opened;
    std::map<int32_t, Pick> picks;
    std::map<int32_t, std::pair<int32_t, int32_t>> links;
    std::vector<Registration> callbacks;
    std::vector<std::string> log;
    bool failNextLUT = false;
    /* the marker a person's pointer holds (picked up by a click, carried by
     * moves, put down by the next click), 0 none */
    int32_t heldMarker = 0;
};

/* Calls the callbacks registered on `object` for `event` (their reports
 * deleted); returns how many were called. */
int32_t kvueFire(Kvue_Connection *connection, int32_t object, int32_t event, void *callData);

#endif
