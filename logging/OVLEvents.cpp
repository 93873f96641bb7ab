// The fixed-arity event calls, expanded from logging/OVLEventMessages.def.
#include "logging/OVL.h"

// Events without raw data pass a zero length and a null pointer, so OVLBuildEventRecord always
// receives the raw pair.
#define OVL_EVENT_RAW_ARGS_0 0, nullptr
#define OVL_EVENT_RAW_ARGS_1 rawLength, rawData
#define OVL_EVENT_NUM_ARGS_0
// Each count expands to that many parameter names; the brace lists leave the unused trailing slots
// of both five-element arrays zero or null.
#define OVL_EVENT_NUM_ARGS_1 n1
#define OVL_EVENT_NUM_ARGS_2 n1, n2
#define OVL_EVENT_NUM_ARGS_3 n1, n2, n3
#define OVL_EVENT_NUM_ARGS_4 n1, n2, n3, n4
#define OVL_EVENT_NUM_ARGS_5 n1, n2, n3, n4, n5
#define OVL_EVENT_STR_ARGS_0
#define OVL_EVENT_STR_ARGS_1 s1
#define OVL_EVENT_STR_ARGS_2 s1, s2
#define OVL_EVENT_STR_ARGS_3 s1, s2, s3
#define OVL_EVENT_STR_ARGS_4 s1, s2, s3, s4
#define OVL_EVENT_STR_ARGS_5 s1, s2, s3, s4, s5

// Each entry of the .def file becomes one function whose signature comes from OVL_EVENT_SIGNATURE,
// and n and s are passed on as the counts.
#define OVL_EVENT(name, raw, n, s)                                                             \
    OVL_EVENT_SIGNATURE(name, raw, n, s) {                                                     \
        const int32_t numbers[5] = {OVL_EVENT_NUM_ARGS_##n};                                   \
        const char* const strings[5] = {OVL_EVENT_STR_ARGS_##s};                               \
        OVLBuildEventRecord(messageId, statusType, statusCode, OVL_EVENT_RAW_ARGS_##raw, n, s, \
                            numbers, strings);                                                 \
    }
#include "logging/OVLEventMessages.def"
#undef OVL_EVENT
