// Library parameters: ranges, messages, read-back and when buffer parameters
// take effect.
#include <cmath>
#include <limits>
#include <string>

#include "bus/pcieslot.h"
#include "test_support.h"

namespace {

// Reads a parameter back for the tests below and reports a failed call with its number. The check
// is nonfatal because GoogleTest's ASSERT macros cannot be used in a function that returns a
// value; after a failure the caller may therefore see the 0xDEADBEEF filler.
uint32_t get(int32_t parameter) {
  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(getParameter(parameter, &value), SUCCESS) << parameter;
  return value;
}

// One set call and what must hold after it; readBack is checked after a refusal too.
struct SetCase {
  uint32_t parameter;
  uint32_t value;
  QPStatus status;
  uint32_t readBack;  // of the same parameter afterwards
};

// Applied in order on the load-time defaults: a refused value keeps the one before.
TEST(Parameters, RangesAndReadBack) {
  // Both ends of the buffer ranges are accepted: 32768 to 0x2000000 bytes and 2 to 1024 buffers.
  // Sync periods come back even, rounded down: 3 gives 2 and 9 gives 8. SYNCMASTER 0x105 reads
  // back as 5, while GAININVERT 0x100 gives 1, so the latter tests the whole value for nonzero and
  // not just its low byte.
  const SetCase cases[] = {
      {QP_PARAM_BUFFERSIZE, 32767, 40, 0x20000},
      {QP_PARAM_BUFFERSIZE, 32768, SUCCESS, 32768},
      {QP_PARAM_BUFFERSIZE, 0x2000000, SUCCESS, 0x2000000},
      {QP_PARAM_BUFFERSIZE, 0x2000001, 40, 0x2000000},
      {QP_PARAM_BUFFERSIZE, 0xFFFFFFFF, 40, 0x2000000},  // read as -1
      {QP_PARAM_BUFFERCOUNT, 1, 40, 64},
      {QP_PARAM_BUFFERCOUNT, 2, SUCCESS, 2},
      {QP_PARAM_BUFFERCOUNT, 1025, 40, 2},
      {QP_PARAM_BUFFERCOUNT, 1024, SUCCESS, 1024},
      {QP_PARAM_SYNCMASTER, 0x105, SUCCESS, 5},
      {QP_PARAM_SYNCPERIOD_MS, 3, SUCCESS, 2},
      {QP_PARAM_SYNCPERIOD_MS, 9, SUCCESS, 8},
      {QP_PARAM_SYNCFREQUENCY_HZ, 250, SUCCESS, 250},
      {QP_PARAM_SYNCSOURCE, 9, PARAMETER_INVALID, 10},
      {QP_PARAM_SYNCSOURCE, 3, SUCCESS, 3},
      {QP_PARAM_GAININVERT, 0, SUCCESS, 0},
      {QP_PARAM_GAININVERT, 0x100, SUCCESS, 1},
  };
  // These two defaults are read before the loop because rows of the table overwrite them.
  EXPECT_EQ(get(QP_PARAM_GAININVERT), 1u);
  EXPECT_EQ(get(QP_PARAM_SYNCFREQUENCY_HZ), 500u);
  for (const SetCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "parameter " << c.parameter << " value " << c.value);
    EXPECT_EQ(setParameter(c.parameter, c.value), c.status);
    EXPECT_EQ(get(static_cast<int32_t>(c.parameter)), c.readBack);
  }
}

TEST(Parameters, UnknownNumbersAndMissingOutput) {
  EXPECT_EQ(setParameter(8, 0), PARAMETER_INVALID);
  EXPECT_EQ(setParameter(0, 0), PARAMETER_INVALID);
  EXPECT_EQ(setParameter_double(8, 1.0), PARAMETER_INVALID);
  // Recognisable start values: the checks after the loop show that a refused read leaves the
  // caller's variable untouched.
  uint32_t value = 77;
  double real = 7.5;
  for (int32_t number : {0, 8, -1}) {
    EXPECT_EQ(getParameter(number, &value), PARAMETER_INVALID);
    EXPECT_EQ(getParameter_double(number, &real), PARAMETER_INVALID);
  }
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(real, 7.5);
  // Number 1 is a known parameter, so here the null pointer alone causes the refusal.
  EXPECT_EQ(getParameter(1, nullptr), PARAMETER_INVALID);
  EXPECT_EQ(getParameter_double(1, nullptr), PARAMETER_INVALID);
  // The refused calls must not have changed the buffer defaults either.
  EXPECT_EQ(get(QP_PARAM_BUFFERSIZE), 0x20000u);
  EXPECT_EQ(get(QP_PARAM_BUFFERCOUNT), 64u);
}

TEST(Parameters, FrequencyAsDouble) {
  struct Case {
    double hz;
    uint32_t periodMs;
    uint32_t readHz;
  };
  // The frequency becomes a period in whole milliseconds, is halved, and is kept between 1 and
  // 65535, so periods run from 2 to 131070 ms. For 7 Hz, 1000 / 7 truncates to 142, half is 71,
  // the period reads 142 and 1000 / 142 gives 7 again. Infinity gives a period of 0, raised to the
  // shortest, 2 ms.
  const Case cases[] = {
      {250.0, 4, 250},
      {0.0, 131070, 0},  // no frequency: the longest period
      {333.3, 2, 500},   // 1000 / 333.3 truncates to 3 ms, half 1
      {-5.0, 131070, 0},
      {std::numeric_limits<double>::quiet_NaN(), 131070, 0},
      {1e-12, 131070, 0},  // a period beyond any register: clamped, not undefined
      {std::numeric_limits<double>::infinity(), 2, 500},
      {7.0, 142, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    EXPECT_EQ(setParameter_double(QP_PARAM_SYNCFREQUENCY_HZ, c.hz), SUCCESS);
    EXPECT_EQ(get(QP_PARAM_SYNCPERIOD_MS), c.periodMs);
    EXPECT_EQ(get(QP_PARAM_SYNCFREQUENCY_HZ), c.readHz);
    double real = -1;
    EXPECT_EQ(getParameter_double(QP_PARAM_SYNCFREQUENCY_HZ, &real), SUCCESS);
    // The double read returns the same whole number of hertz as the integer read, not the value
    // set: 333.3 comes back as 500.0.
    EXPECT_EQ(real, static_cast<double>(c.readHz));
  }
  // Other numbers go through the integer path, truncated toward zero.
  EXPECT_EQ(setParameter_double(QP_PARAM_BUFFERCOUNT, 9.99), SUCCESS);
  EXPECT_EQ(get(QP_PARAM_BUFFERCOUNT), 9u);
  EXPECT_EQ(setParameter_double(QP_PARAM_SYNCSOURCE, -1.7), SUCCESS);
  double line = 0;
  EXPECT_EQ(getParameter_double(QP_PARAM_SYNCSOURCE, &line), SUCCESS);
  // The value is read back as signed; taken as unsigned it would be 4294967295.
  EXPECT_EQ(line, -1.0);
  // 1e30 fits no 32-bit integer, so it must be refused before any conversion.
  EXPECT_EQ(setParameter_double(QP_PARAM_BUFFERSIZE, 1e30), QP_STATUS_OUT_OF_RANGE);
}

struct MessageCase {
  uint32_t parameter;
  uint32_t value;
  // Passed to dbg_setlevel before the call. The rows bracket each threshold: a buffer size refusal
  // prints at level 4 but not at 5, a successful set at 1 but not at 2.
  int32_t level;
  const char* text;  // expected after the source position; empty: nothing printed
};

TEST(Parameters, MessagesAndTheirLevels) {
  const MessageCase cases[] = {
      {1, 32767, 4,
       "qp_settings_set(): setparameter. QP_PARAM_BUFFERSIZE (32767) smaller than MINSTREAMBUFFERSIZE(32768)\r\n"},
      {1, 0x2000001, 4,
       "qp_settings_set(): setparameter. QP_PARAM_BUFFERSIZE (33554433) greater than "
       "MAXSTREAMBUFFERSIZE(33554432)\r\n"},
      {1, 32767, 5, ""},
      {1, 0x8000, 1, "qp_settings_set(): setparameter. set QP_PARAM_BUFFERSIZE = 32768\r\n"},
      {1, 0x8000, 2, ""},
      {2, 1, 2, "qp_settings_set(): setparameter. QP_PARAM_BUFFERCOUNT (1) smaller than MINSTREAMBUFFERSIZE(2)\r\n"},
      {2, 1025, 2,
       "qp_settings_set(): setparameter. QP_PARAM_BUFFERCOUNT (1025) greater than MAXSTREAMBUFFERSIZE(1024)\r\n"},
      {2, 8, 1, "qp_settings_set(): setparameter. set QP_PARAM_BUFFERCOUNT = 8\r\n"},
      {7, 1, 0, ""},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parameter << " " << c.value << " level " << c.level);
    dbg_setlevel(c.level);
    testing::internal::CaptureStderr();
    setParameter(c.parameter, c.value);
    // GoogleTest allows one stderr capture at a time, so this one has to end before the next row
    // starts its own.
    const std::string out = testing::internal::GetCapturedStderr();
    // A silent row has no source position to strip, so it is compared whole.
    if (*c.text == '\0') {
      EXPECT_EQ(out, "");
      continue;
    }
    // One line, from the library, and no result report.
    EXPECT_EQ(qptest::afterSourcePosition(out), c.text) << out;
  }
}

TEST(Parameters, BufferParametersApplyToSlotsOpenedAfterwards) {
  dbg_preventQBSCnormalboot(1);
  ASSERT_EQ(setParameter(QP_PARAM_BUFFERSIZE, 0x8000), SUCCESS);
  ASSERT_EQ(setParameter(QP_PARAM_BUFFERCOUNT, 3), SUCCESS);
  ASSERT_EQ(qp::pcie_open(2, qp::reg::flashmap::kNormalImage), SUCCESS);
  // Changed while slot 2 is open: its record must keep 3 transfers of 0x8000 bytes, and slot 3,
  // opened next, gets 2 of 0x10000.
  ASSERT_EQ(setParameter(QP_PARAM_BUFFERSIZE, 0x10000), SUCCESS);
  ASSERT_EQ(setParameter(QP_PARAM_BUFFERCOUNT, 2), SUCCESS);
  ASSERT_EQ(qp::pcie_open(3, qp::reg::flashmap::kNormalImage), SUCCESS);
  const qp::SlotRecord* first = qp::openSlot(2);
  const qp::SlotRecord* second = qp::openSlot(3);
  // Fatal, because the next line indexes the first transfer.
  ASSERT_EQ(first->transfers.size(), 3u);
  EXPECT_EQ(first->transfers[0].capacity, 0x8000u);
  ASSERT_EQ(second->transfers.size(), 2u);
  EXPECT_EQ(second->transfers[0].capacity, 0x10000u);
}

}  // namespace
