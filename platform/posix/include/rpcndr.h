// Base types of generated interface code.
#pragma once

#include "rpc.h"
#include "wtypes.h"

#ifndef __RPCNDR_H_VERSION__
#define __RPCNDR_H_VERSION__ 475
#endif

typedef unsigned char byte;
// An 8-bit type, distinct from C++ bool and from the 32-bit BOOL, so out pointers to the three are
// not interchangeable.
typedef unsigned char boolean;
typedef int64_t hyper;
typedef uint64_t MIDL_uhyper;
typedef ULONG error_status_t;
typedef void* I_RPC_HANDLE;
typedef I_RPC_HANDLE RPC_BINDING_HANDLE;
typedef LONG RPC_STATUS;
