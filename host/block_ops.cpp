// Block and access-window operations: read and write a rectangle of a grid
// (with a buffer of extra cells around a read), and set, make or query the
// service's access window.
#include <climits>

#include <boost/make_shared.hpp>

#include "grd_svr/packets/GSvrPackets.h"
#include "host/cell_convert.h"
#include "host/grid_common.h"
#include "host/grid_ops.h"
#include "host/session.h"

using namespace grd_svr;
using lorv::address_of;
using lorv::log_entering;
using lorv::log_record;
using lorv::log_returned;
using Packet = boost::shared_ptr<CGSvrPacket>;

namespace {

// Tells whether a value worked out in 64 bits still fits the int fields of a packet. readblock_t
// tests all four block bounds with it before narrowing them, so its static_casts to int cannot
// change a value.
bool fits_int(long long v) { return v >= INT_MIN && v <= INT_MAX; }

// These overloads are picked by the cell type T. They have to stand above the templates that call
// them: T is a built-in type, so a template finds only the overloads already declared where it is
// defined.
int missing_int(int v) { return v; }
// A NaN missing value, such as R's NA_real_, becomes -2147483648 here, which is also the bit value
// of R's NA_integer_.
int missing_int(double v) { return lorv::trunc_to_int(v); }

// Shared body of the two read operations. It checks the arguments, sends a BlockLoad request, then
// converts the answer's cells into mtx_block. The caller must provide room for (y_count + 2 *
// buffer_size) * (x_count + 2 * buffer_size) cells: a 10 by 10 block with buffer_size 2 needs 14 *
// 14 = 196. On any error code from the answer mtx_block is left untouched.
template <typename T>
int readblock_t(char* grid_name, int y_start, int x_start, int y_count, int x_count, int buffer_size,
                T missing_value, T* mtx_block, int cell_type) {
    const char* name = "readblock";
    // Logged before the argument tests, so a refused call also leaves an entry line and a return
    // line. Every return below goes through log_returned to keep that pairing.
    log_entering(name);
    if (!grid_name) return log_returned(name, -701);
    // Starts count from 1, so 0 is refused. The tests run in a fixed order and the first one that
    // fails decides the code, which tells the caller which argument was wrong.
    if (y_start <= 0) return log_returned(name, -702);
    if (x_start <= 0) return log_returned(name, -703);
    if (y_count <= 0) return log_returned(name, -704);
    if (x_count <= 0) return log_returned(name, -705);
    if (!mtx_block) return log_returned(name, -706);
    if (buffer_size < 0) return log_returned(name, -707);
    try {
        // Turns the 1-based start into a 0-based one and moves it out by the buffer. With y_start
        // 5, y_count 10 and buffer_size 2, min_y is 2 and rows is 14, covering 0-based rows 2 to
        // 15. With y_start 1 the same buffer gives -2, so a negative start is a legal request
        // here. The sums are done in long long because a large buffer_size would overflow int: at
        // 2147483647, rows exceeds 4 billion and the call is refused below.
        const long long min_y = static_cast<long long>(y_start) - buffer_size - 1;
        const long long min_x = static_cast<long long>(x_start) - buffer_size - 1;
        const long long rows = static_cast<long long>(y_count) + 2LL * buffer_size;
        const long long cols = static_cast<long long>(x_count) + 2LL * buffer_size;
        // A block the packet cannot describe cannot be asked for.
        if (!fits_int(min_y) || !fits_int(min_x) || !fits_int(rows) || !fits_int(cols))
            return log_returned(name, -700);

        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockLoad);
        // The cast yields a typed pointer into the packet, which still owns the object; req is
        // valid only as long as that request object lives.
        CGSvrPk_BlockOp* req = GSvrPacketCast<CGSvrPk_BlockOp>(packet, atRequest, text);
        if (!req) return log_returned(name, -700);
        req->m_GrdName = grid_name;
        req->m_BlkMinY = static_cast<int>(min_y);
        req->m_BlkMaxX = static_cast<int>(min_x);
        req->m_GrdCountY = static_cast<int>(rows);
        req->m_GrdCountX = static_cast<int>(cols);
        req->m_GrdCellType = cell_type;
        // Both forms of the missing value are sent whatever the cell type. The float form can be
        // rounded: 16777217 becomes 16777216.
        req->m_MissingINT = missing_int(missing_value);
        req->m_MissingFLT = lorv::to_float(static_cast<double>(missing_value));
        // Written before the request goes out, so the parameters are on record even if the submit
        // fails. The missing value appears in its int form, so -9999.5 shows as -9999.
        log_record("  readblock initial parameters\n"
                   "                           grid_name    : %s\n"
                   "                           y_start      : %d\n"
                   "                           x_start      : %d\n"
                   "                           y_count      : %d\n"
                   "                           x_count      : %d\n"
                   "                           buffer_size  : %f\n"
                   "                           y_min        : %d\n"
                   "                           x_min        : %d\n"
                   "                           y_max        : %d\n"
                   "                           x_max        : %d\n"
                   "                           missing_value: %d\n"
                   "                           cell_type    : %d\n"
                   "                           mtx_block    : %x",
                   grid_name, y_start, x_start, y_count, x_count, buffer_size, min_y, min_x, min_y + rows,
                   min_x + cols, req->m_MissingINT, cell_type, address_of(mtx_block));
        // The submit works on `packet` itself, which is read as a response afterwards. The request
        // pointer is cleared first so that nothing below can use it by mistake.
        req = nullptr;
        const int code = lorv::submit_for_answer(packet, -700);
        // Only code 1 leads on to reading the answer; any other code goes back to the caller as it
        // is.
        if (code != 1) return log_returned(name, code);
        CGSvrPk_BlockOp* rsp = GSvrPacketCast<CGSvrPk_BlockOp>(packet, atResponse, text);
        if (!rsp) return log_returned(name, code);
        if (rsp->GetErrorCode() == ErrNone) {
            // The caller sized its buffer for the block it asked for: copy exactly
            // that many cells, and refuse an answer that holds fewer.
            const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
            // The answer's own cell type picks the vector, not the type that was asked for.
            // convert_cells handles each pairing, so float cells read into an int buffer are
            // truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
            if (rsp->m_GrdCellType == 1) {
                // The size is tested before the first cell is copied, so a short answer leaves the
                // caller's buffer unchanged. Extra cells in a longer answer are ignored.
                if (rsp->m_BlkDataINT.size() < n) return log_returned(name, -700);
                lorv::convert_cells(mtx_block, rsp->m_BlkDataINT.data(), n);
            } else {
                if (rsp->m_BlkDataFLT.size() < n) return log_returned(name, -700);
                lorv::convert_cells(mtx_block, rsp->m_BlkDataFLT.data(), n);
            }
        }
        return log_returned(name, rsp->GetErrorCode());
    } catch (...) {
        // No exception may leave through the extern "C" entry points, whose callers expect an int
        // code. A failed allocation, for instance, ends up here.
        return log_returned(name, -700);
    }
}

// Copies the caller's cells into the packet vector that matches their type. Like missing_int, both
// overloads must be declared before the template that uses them.
void fill_block(CGSvrPk_BlockOp* req, const int* mtx, std::size_t n) { req->m_BlkDataINT.assign(mtx, mtx + n); }
void fill_block(CGSvrPk_BlockOp* req, const double* mtx, std::size_t n) {
    // convert_cells writes through a raw pointer, so the vector must already have n elements. Each
    // double is rounded to the nearest float, and values far beyond the float range become
    // infinities.
    req->m_BlkDataFLT.resize(n);
    lorv::convert_cells(req->m_BlkDataFLT.data(), mtx, n);
}

// Shared body of the two write operations. It copies the whole block into a BlockWrite request, so
// the caller's buffer is read but not changed, and returns the submit's code directly. cell_type
// must agree with T (1 for int, 2 for double), because fill_block chooses the vector by T while
// the packet announces cell_type.
template <typename T>
int writeblock_t(char* grid_name, int y_start, int x_start, int y_count, int x_count, T missing_value,
                 T* mtx_block, int transparency, int cell_type) {
    const char* name = "writeblock";
    log_entering(name);
    if (!grid_name) return log_returned(name, -721);
    if (y_start <= 0) return log_returned(name, -722);
    if (x_start <= 0) return log_returned(name, -723);
    if (y_count <= 0) return log_returned(name, -724);
    if (x_count <= 0) return log_returned(name, -725);
    if (!mtx_block) return log_returned(name, -726);
    // Accepts 0, 1 and 2; the value is passed on in the packet without being interpreted here.
    if (transparency < 0 || transparency > 2) return log_returned(name, -727);
    try {
        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockWrite);
        CGSvrPk_BlockOp* req = GSvrPacketCast<CGSvrPk_BlockOp>(packet, atRequest, text);
        if (!req) return log_returned(name, -720);
        req->m_GrdName = grid_name;
        // From 1-based to 0-based. A write has no buffer, and the start is at least 1 by now, so
        // the result is never negative and int arithmetic is enough.
        req->m_BlkMinY = y_start - 1;
        req->m_BlkMaxX = x_start - 1;
        req->m_GrdCountY = y_count;
        req->m_GrdCountX = x_count;
        req->m_GrdCellType = cell_type;
        req->m_MissingINT = missing_int(missing_value);
        req->m_MissingFLT = lorv::to_float(static_cast<double>(missing_value));
        req->m_Transparency = transparency;
        log_record("  writeblock initial parameters\n"
                   "                           grid_name    : %s\n"
                   "                           y_start      : %d\n"
                   "                           x_start      : %d\n"
                   "                           y_count      : %d\n"
                   "                           x_count      : %d\n"
                   "                           missing_value: %d\n"
                   "                           transparency : %d\n"
                   "                           cell_type    : %d\n"
                   "                           mtx_block    : %x",
                   grid_name, y_start, x_start, y_count, x_count, req->m_MissingINT, transparency, cell_type,
                   address_of(mtx_block));
        // Each count is widened before multiplying: 50000 by 50000 is 2.5 billion cells, which
        // would overflow int.
        fill_block(req, mtx_block, static_cast<std::size_t>(y_count) * static_cast<std::size_t>(x_count));
        // NaN equals nothing, itself included, so it cannot serve as a missing value to compare
        // against. This step must follow fill_block, since it scans the packet's float cells for
        // an unused value, rewrites the NaN cells to it, and returns it as the new m_MissingFLT.
        // If no cell holds -FLT_MAX, that is the value used. The caller's mtx_block keeps its
        // NaNs.
        if (cell_type == 2 && std::isnan(static_cast<double>(missing_value)))
            req->m_MissingFLT = lorv::mark_nan_cells_missing(req->m_BlkDataFLT);
        req = nullptr;
        // Unlike the read, no cells come back, so the response packet is not opened.
        return log_returned(name, lorv::submit_for_answer(packet, -720));
    } catch (...) {
        return log_returned(name, -720);
    }
}

// ---- windows -----------------------------------------------------------------

struct WindowArgs {
    // All six pointers belong to the caller and have passed the null tests of the entry point
    // before this struct is built; the functions below dereference them without checking again.
    int* y_count;
    int* x_count;
    double* y_ll;
    double* x_ll;
    double* cell_size;
    // An output flag, written as 0 or 1. makewindow logs its incoming value but does not send it.
    int* block_only;
};

// Each line takes an address and then the value stored there, twelve arguments in all. Their
// number and order must match the call in window_record, as Boost.Format throws when the count
// differs.
const char* const kWindowBody =
    "                           y_count   : 0x%x |%d\n"
    "                           x_count   : 0x%x |%d\n"
    "                           y_ll      : 0x%x |%f\n"
    "                           x_ll      : 0x%x |%f\n"
    "                           cell_size : 0x%x |%f\n"
    "                           block_only: 0x%x |%d";

// Logs the six window values at one moment, "initial" or "return". With the log open it reads
// through all six pointers, even for an operation that only fills them, so they must point to
// readable memory. It can throw, so it has to be called from inside the operation's try block.
void window_record(const char* op, const char* which, const char* grid_name, const WindowArgs& w) {
    // Leaves early to spare the formatting, and the reads through the pointers, when nothing would
    // be written.
    if (!lorv::call_log_is_open()) return;
    std::string head = std::string("  ") + op + " " + which + " parameters\n";
    std::string body = lorv::format_record(kWindowBody, address_of(w.y_count), *w.y_count, address_of(w.x_count),
                                           *w.x_count, address_of(w.y_ll), *w.y_ll, address_of(w.x_ll), *w.x_ll,
                                           address_of(w.cell_size), *w.cell_size, address_of(w.block_only),
                                           *w.block_only);
    // makewindow and getwindow have no grid name and pass null, which leaves this line out of the
    // record.
    if (grid_name) head += lorv::format_record("                           grid_name : %s\n", grid_name);
    // Joined into one message so that the whole record carries a single time stamp.
    lorv::log_line(head + body);
}

// A template because the three window packets are separate types that share these field names.
template <class P>
void copy_window(const P& r, const WindowArgs& w) {
    *w.y_count = r.m_GrdCountY;
    *w.x_count = r.m_GrdCountX;
    *w.y_ll = r.m_CoordYLL;
    *w.x_ll = r.m_CoordXLL;
    *w.cell_size = r.m_CellSize;
    *w.block_only = r.m_BlockOnly ? 1 : 0;
}

// Submits a window request and fills the outputs from an answer whose router
// code and own code are both among `accepted`; an answer to some other request
// gives `failure_code`. Returns the code to log.
template <class P>
int window_exchange(Packet& packet, const char* op, const char* grid_name, const WindowArgs& w, int also_ok,
                    bool answer_must_be_none, int failure_code) {
    // Must come before the submit, while the caller's values are still the ones passed in;
    // copy_window overwrites them later.
    window_record(op, "initial", grid_name, w);
    const int code = lorv::submit_for_answer(packet, failure_code);
    // Besides 1, the one code in also_ok still lets the answer be read. For setwindow and
    // makewindow that is ErrGridAccessWindowExists, so the caller can learn the window carried by
    // such an answer. Any other code returns with the outputs unchanged.
    if (code != 1 && code != also_ok) return code;
    std::string text;
    P* rsp = GSvrPacketCast<P>(packet, atResponse, text);
    if (!rsp) return code;
    const int answer = rsp->GetErrorCode();
    // The second test is on the answer's own code. setwindow and makewindow accept ErrNone or
    // also_ok here, while getwindow insists on ErrNone: an answer of ErrGridNoAccessWindow has no
    // window to hand over, so its outputs keep their old values.
    const bool ok = answer_must_be_none ? answer == ErrNone : (answer == ErrNone || answer == also_ok);
    if (!ok) return code;
    copy_window(*rsp, w);
    // Reached only after the copy, so a "return" record in the log means the outputs were filled.
    window_record(op, "return", grid_name, w);
    return answer;
}

}  // namespace

extern "C" {

// The final 1 marks int cells and has to go with the int instantiation; the double variants pass
// 2.
LORV_EXPORT int readblock_int(char* grid_name, int y_start, int x_start, int y_count, int x_count,
                              int buffer_size, int missing_value, int* mtx_block) {
    return readblock_t<int>(grid_name, y_start, x_start, y_count, x_count, buffer_size, missing_value, mtx_block, 1);
}
// The packet's floating cells are single precision, so the doubles filled in here carry float
// precision at most.
LORV_EXPORT int readblock_dbl(char* grid_name, int y_start, int x_start, int y_count, int x_count,
                              int buffer_size, double missing_value, double* mtx_block) {
    return readblock_t<double>(grid_name, y_start, x_start, y_count, x_count, buffer_size, missing_value,
                               mtx_block, 2);
}
LORV_EXPORT int writeblock_int(char* grid_name, int y_start, int x_start, int y_count, int x_count,
                               int missing_value, int* mtx_block, int transparency) {
    return writeblock_t<int>(grid_name, y_start, x_start, y_count, x_count, missing_value, mtx_block,
                             transparency, 1);
}
// Values are narrowed to float on the way out, so a cell such as 0.1 does not read back as exactly
// the same double.
LORV_EXPORT int writeblock_dbl(char* grid_name, int y_start, int x_start, int y_count, int x_count,
                               double missing_value, double* mtx_block, int transparency) {
    return writeblock_t<double>(grid_name, y_start, x_start, y_count, x_count, missing_value, mtx_block,
                                transparency, 2);
}

// Sends just the grid name; the six pointers serve as outputs, filled from the answer. The last
// digit of a refusal code stands for the same argument in all three window operations: 2 for
// y_count through 6 for cell_size, and 8 for block_only.
LORV_EXPORT int setwindow(char* grid_name, int* y_count, int* x_count, double* y_ll, double* x_ll,
                          double* cell_size, int* block_only) {
    const char* name = "setwindow";
    log_entering(name);
    if (!grid_name) return log_returned(name, -601);
    if (!y_count) return log_returned(name, -602);
    if (!x_count) return log_returned(name, -603);
    if (!y_ll) return log_returned(name, -604);
    if (!x_ll) return log_returned(name, -605);
    if (!cell_size) return log_returned(name, -606);
    if (!block_only) return log_returned(name, -608);
    try {
        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
        CGSvrPk_AccWndSet* req = GSvrPacketCast<CGSvrPk_AccWndSet>(packet, atRequest, text);
        if (!req) return log_returned(name, -600);
        req->m_GrdName = grid_name;
        WindowArgs w{y_count, x_count, y_ll, x_ll, cell_size, block_only};
        return log_returned(name, window_exchange<CGSvrPk_AccWndSet>(packet, name, grid_name, w,
                                                                     ErrGridAccessWindowExists, false, -600));
    } catch (...) {
        return log_returned(name, -600);
    }
}

// Here the pointers work both ways: five values are sent as the wanted window, then all six are
// overwritten with what an accepted answer reports. A caller that needs its original numbers must
// keep a copy.
LORV_EXPORT int makewindow(int* y_count, int* x_count, double* y_ll, double* x_ll, double* cell_size,
                           int* block_only) {
    const char* name = "makewindow";
    log_entering(name);
    if (!y_count) return log_returned(name, -762);
    if (!x_count) return log_returned(name, -763);
    if (!y_ll) return log_returned(name, -764);
    if (!x_ll) return log_returned(name, -765);
    if (!cell_size) return log_returned(name, -766);
    if (!block_only) return log_returned(name, -768);
    try {
        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_AccWndMake>(atRequest, AccWndMake);
        CGSvrPk_AccWndMake* req = GSvrPacketCast<CGSvrPk_AccWndMake>(packet, atRequest, text);
        if (!req) return log_returned(name, -760);
        req->m_GrdCountY = *y_count;
        req->m_GrdCountX = *x_count;
        req->m_CoordYLL = *y_ll;
        req->m_CoordXLL = *x_ll;
        req->m_CellSize = *cell_size;
        WindowArgs w{y_count, x_count, y_ll, x_ll, cell_size, block_only};
        return log_returned(name, window_exchange<CGSvrPk_AccWndMake>(packet, name, nullptr, w,
                                                                      ErrGridAccessWindowExists, false, -760));
    } catch (...) {
        return log_returned(name, -760);
    }
}

// Asks for the current window without sending any values.
LORV_EXPORT int getwindow(int* y_count, int* x_count, double* y_ll, double* x_ll, double* cell_size,
                          int* block_only) {
    const char* name = "getwindow";
    log_entering(name);
    if (!y_count) return log_returned(name, -522);
    if (!x_count) return log_returned(name, -523);
    if (!y_ll) return log_returned(name, -524);
    if (!x_ll) return log_returned(name, -525);
    if (!cell_size) return log_returned(name, -526);
    if (!block_only) return log_returned(name, -528);
    try {
        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_AccWndGet>(atRequest, AccWndGet);
        // The request has no fields to fill, so the cast serves purely as a check that the packet
        // has the expected type.
        if (!GSvrPacketCast<CGSvrPk_AccWndGet>(packet, atRequest, text)) return log_returned(name, -520);
        WindowArgs w{y_count, x_count, y_ll, x_ll, cell_size, block_only};
        return log_returned(name, window_exchange<CGSvrPk_AccWndGet>(packet, name, nullptr, w,
                                                                     ErrGridNoAccessWindow, true, -520));
    } catch (...) {
        return log_returned(name, -520);
    }
}

}  // extern "C"

// Each line defines an R_ function for R's .C, which passes every argument by pointer.
// R_readblock_int, for example, takes int* result, char** for the name, int* for each scalar and
// the same int* for the cells. The type list must be changed together with the operation's
// signature, or the static_assert stops the build.
LORV_R_TWIN(readblock_int, char*, int, int, int, int, int, int, int*)
LORV_R_TWIN(readblock_dbl, char*, int, int, int, int, int, double, double*)
LORV_R_TWIN(writeblock_int, char*, int, int, int, int, int, int*, int)
LORV_R_TWIN(writeblock_dbl, char*, int, int, int, int, double, double*, int)
LORV_R_TWIN(setwindow, char*, int*, int*, double*, double*, double*, int*)
LORV_R_TWIN(makewindow, int*, int*, double*, double*, double*, int*)
LORV_R_TWIN(getwindow, int*, int*, double*, double*, double*, int*)
