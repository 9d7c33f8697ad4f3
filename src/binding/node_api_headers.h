// Node-API types and prototypes. The prototypes are only used for their types:
// every call goes through the host table, and nothing links against the host.
#pragma once

#ifndef NAPI_VERSION
#define NAPI_VERSION 10
#endif
#include <node_api.h>
