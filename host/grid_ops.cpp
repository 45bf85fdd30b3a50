// Whole-grid operations: read, write, create, copy, delete, list and describe
// grids, and the two housekeeping requests. Each builds one request packet,
// hands it to the session's router and copies the answer into R's buffers.
#include "host/grid_ops.h"

#include <cstring>

#include <boost/make_shared.hpp>

#include "grd_svr/packets/GSvrPackets.h"
#include "host/cell_convert.h"
#include "host/grid_common.h"
#include "host/session.h"

using namespace grd_svr;
using lorv::log_entering;
using lorv::log_record;
using lorv::log_returned;
using Packet = boost::shared_ptr<CGSvrPacket>;

namespace {

// ---- readgrid ----------------------------------------------------------------

int missing_int(int v) { return v; }
// The double overload lets readgrid_t and writegrid_t build the packet's integer missing value
// with one expression for either T. The fraction is dropped, so -9999.0 and -9999.7 both become
// -9999, while the fractional form travels separately in m_MissingFLT.
int missing_int(double v) { return lorv::trunc_to_int(v); }

// T is the cell type of the caller's buffer, not of the stored grid: the answer's m_GrdCellType
// says which array holds the cells, and they are converted to T from there. The buffer's length is
// not passed in, so mtx_grid must already have room for the rows times columns that the answer
// reports.
template <typename T>
int readgrid_t(char* grid_name, T missing_value, T* mtx_grid, int buffer_type) {
    const char* name = "readgrid";
    // From here on each exit goes through log_returned, which hands its code back, so an entry
    // line in the call log is paired with a return line. Keep that pairing when adding an early
    // return.
    log_entering(name);
    if (!mtx_grid) return log_returned(name, -661);
    if (!grid_name) return log_returned(name, -662);
    try {
        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
        // req is a raw pointer into the object that packet owns. It gives access to the grid
        // fields, which the base class pointer does not, and is valid only while packet still
        // holds that object.
        CGSvrPk_GridOp* req = GSvrPacketCast<CGSvrPk_GridOp>(packet, atRequest, text);
        if (!req) return log_returned(name, -660);
        req->m_GrdName = grid_name;
        // The missing value is sent in both forms because the request says nothing about the cell
        // type: buffer_type goes to the log only, and the stored type is known when the answer
        // arrives.
        req->m_MissingINT = missing_int(missing_value);
        req->m_MissingFLT = lorv::to_float(static_cast<double>(missing_value));
        // Kept as a local copy because the return record below still prints it after the request
        // packet has been replaced by the response.
        const int missing_i = req->m_MissingINT;
        log_record("  gridread initial parameters\n"
                   "                           grid_name    : %s\n"
                   "                           missing_value: %d\n"
                   "                           cell_type    : %d\n"
                   "                           mtx_grid     : %x",
                   grid_name, missing_i, buffer_type, lorv::address_of(mtx_grid));
        req = nullptr;  // the router may replace the packet
        // A response of another class or action has already become -660 inside this call. The
        // router's own codes, such as -630 when no session is open, come back unchanged, so a
        // caller can tell the two apart.
        const int code = lorv::submit_for_answer(packet, -660);
        if (code != 1) return log_returned(name, code);
        CGSvrPk_GridOp* rsp = GSvrPacketCast<CGSvrPk_GridOp>(packet, atResponse, text);
        if (!rsp || rsp->GetErrorCode() != ErrNone) return log_returned(name, code);
        // A negative count would turn into a huge value in the casts below. Zero is let through
        // and gives n = 0, so no cell is written.
        if (rsp->m_GrdCountY < 0 || rsp->m_GrdCountX < 0) return log_returned(name, -660);
        // Both counts are widened before the multiplication. With a 64-bit size_t, 50000 x 50000
        // gives 2500000000 cells, which a 32-bit int product could not hold.
        const std::size_t n = static_cast<std::size_t>(rsp->m_GrdCountY) * static_cast<std::size_t>(rsp->m_GrdCountX);
        // Never read past the end of a short answer: such an answer is refused whole.
        if (rsp->m_GrdCellType == 1) {
            // Only a shortage is refused; surplus elements are ignored because n limits the copy.
            // The test comes before the first write, so the caller's buffer is still untouched
            // when -660 is returned here.
            if (rsp->m_GrdDataINT.size() < n) return log_returned(name, -660);
            lorv::convert_cells(mtx_grid, rsp->m_GrdDataINT.data(), n);
        } else {
            // Any cell type other than 1 is read from the floating-point array. For readgrid_int,
            // convert_cells therefore has to bring these values to int.
            if (rsp->m_GrdDataFLT.size() < n) return log_returned(name, -660);
            lorv::convert_cells(mtx_grid, rsp->m_GrdDataFLT.data(), n);
        }
        log_record("  gridread return parameters\n"
                   "                           grid_name: %s\n"
                   "                           missing_value: %d\n"
                   "                           cell_type: %d [dsk: %d]\n"
                   "                           grid_size: %d",
                   grid_name, missing_i, buffer_type, rsp->m_GrdCellType, static_cast<long long>(n));
        return log_returned(name, rsp->GetErrorCode());
    } catch (...) {
        // An exception must not leave through the C interface into R. Whatever is thrown while
        // building the packet or copying cells, an allocation failure for example, ends as the
        // operation's general failure code.
        return log_returned(name, -660);
    }
}

// ---- writegrid ---------------------------------------------------------------

void fill_cells(CGSvrPk_GridOp* req, const int* mtx, std::size_t n) {
    // The cells are copied into the packet, so the packet does not depend on the caller's buffer
    // afterwards. The floating-point array stays empty for an integer grid.
    req->m_GrdDataINT.assign(mtx, mtx + n);
}
void fill_cells(CGSvrPk_GridOp* req, const double* mtx, std::size_t n) {
    // The vector must have its full size first, since convert_cells writes through a plain pointer
    // and cannot make it grow.
    req->m_GrdDataFLT.resize(n);
    lorv::convert_cells(req->m_GrdDataFLT.data(), mtx, n);
}

// The overload of fill_cells follows T, while the type announced in the packet follows cell_type.
// The two must agree, int with 1 and double with 2, and the exported wrappers fix these pairs. The
// buffer must hold y_count x x_count cells, so 3 rows of 4 columns need 12.
template <typename T>
int writegrid_t(char* grid_name, int y_count, int x_count, T missing_value, T* mtx_grid, int cell_type) {
    const char* name = "writegrid";
    log_entering(name);
    if (!grid_name) return log_returned(name, -681);
    if (!mtx_grid) return log_returned(name, -682);
    // Unlike a read, a write refuses empty dimensions. Positive counts also keep the size_t casts
    // further down from turning a negative number into a huge cell count.
    if (y_count <= 0) return log_returned(name, -683);
    if (x_count <= 0) return log_returned(name, -684);
    try {
        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridWrite);
        CGSvrPk_GridOp* req = GSvrPacketCast<CGSvrPk_GridOp>(packet, atRequest, text);
        if (!req) return log_returned(name, -680);
        req->m_GrdName = grid_name;
        req->m_GrdCountY = y_count;
        req->m_GrdCountX = x_count;
        req->m_GrdCellType = cell_type;
        req->m_MissingINT = missing_int(missing_value);
        req->m_MissingFLT = lorv::to_float(static_cast<double>(missing_value));
        log_record("  gridwrite initial parameters\n"
                   "                           grid_name    : %s\n"
                   "                           y_count      : %d\n"
                   "                           x_count      : %d\n"
                   "                           missing_value: %d\n"
                   "                           cell_type    : %d\n"
                   "                           mtx_grid     : %x",
                   grid_name, y_count, x_count, req->m_MissingINT, req->m_GrdCellType,
                   lorv::address_of(mtx_grid));
        fill_cells(req, mtx_grid, static_cast<std::size_t>(y_count) * static_cast<std::size_t>(x_count));
        // NaN compares unequal even to itself, so it cannot serve as a missing value that is found
        // by comparison. This step needs the filled vector and so must follow fill_cells; the
        // value it returns replaces the m_MissingFLT set earlier.
        if (cell_type == 2 && std::isnan(static_cast<double>(missing_value)))
            req->m_MissingFLT = lorv::mark_nan_cells_missing(req->m_GrdDataFLT);
        req = nullptr;
        // A write brings nothing back except its code, so it needs neither a look into the
        // response nor submit_and_check.
        return log_returned(name, lorv::submit_for_answer(packet, -680));
    } catch (...) {
        return log_returned(name, -680);
    }
}

// The part of the frame every packet-only operation shares: submit, refuse an
// answer to some other request with `failure_code`, and on ErrNone run
// `on_success` (which writes the second record). Returns the code to log.
template <class P, class F>
int submit_and_check(Packet& packet, int failure_code, F on_success) {
    // An exception from here or from on_success is not caught in this function. It reaches the
    // catch block of the calling operation, which turns it into that operation's failure code.
    const int code = lorv::submit_for_answer(packet, failure_code);
    if (code != 1) return code;
    std::string text;
    // P must be the class of the request that was sent, since the answer was accepted for having
    // that same class. The reference given to on_success points into packet and must not be kept
    // after the call.
    P* rsp = GSvrPacketCast<P>(packet, atResponse, text);
    if (!rsp || rsp->GetErrorCode() != ErrNone) return code;
    // The callback decides the final code and can turn a successful answer into a failure, as
    // gridlist does with -824 when names were left out.
    return on_success(*rsp);
}

// The first placeholder takes "initial" or "return", the second the grid name, and then ten
// address and value pairs follow. Their order must match the argument list in griddescribe's
// record lambda, so a new field has to be added in both places.
const char* const kDescribeRecord =
    "  griddescribe %s parameters\n"
    "                           grid_name  : %s\n"
    "                           y_count    : 0x%x |%d\n"
    "                           x_count    : 0x%x |%d\n"
    "                           y_ll       : 0x%x |%f\n"
    "                           x_ll       : 0x%x |%f\n"
    "                           cell_size  : 0x%x |%f\n"
    "                           cell_type  : 0x%x |%d\n"
    "                           stat_min   : 0x%x |%f\n"
    "                           stat_max   : 0x%x |%f\n"
    "                           stat_mean  : 0x%x |%f\n"
    "                           stat_stddev: 0x%x |%f";

}  // namespace

using lorv::address_of;

extern "C" {

// The trailing 1 states that the buffer holds ints. It must match the template argument, as must
// the 2 of the double version.
LORV_EXPORT int readgrid_int(char* grid_name, int missing_value, int* mtx_grid) {
    return readgrid_t<int>(grid_name, missing_value, mtx_grid, 1);
}
LORV_EXPORT int readgrid_dbl(char* grid_name, double missing_value, double* mtx_grid) {
    return readgrid_t<double>(grid_name, missing_value, mtx_grid, 2);
}
// Here the trailing 1 is more than log text: it is sent as the grid's cell type and tells the
// receiver which of the two data arrays is filled.
LORV_EXPORT int writegrid_int(char* grid_name, int y_count, int x_count, int missing_value, int* mtx_grid) {
    return writegrid_t<int>(grid_name, y_count, x_count, missing_value, mtx_grid, 1);
}
LORV_EXPORT int writegrid_dbl(char* grid_name, int y_count, int x_count, double missing_value, double* mtx_grid) {
    return writegrid_t<double>(grid_name, y_count, x_count, missing_value, mtx_grid, 2);
}

// Only the name is sent and only a code comes back. The failure code -640 is also used by
// gridserver_retire, so the code alone does not tell which of the two calls failed.
LORV_EXPORT int gridkill(char* grid_name) {
    const char* name = "gridkill";
    log_entering(name);
    if (!grid_name) return log_returned(name, -641);
    try {
        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_GridKill>(atRequest);
        CGSvrPk_GridKill* req = GSvrPacketCast<CGSvrPk_GridKill>(packet, atRequest, text);
        if (!req) return log_returned(name, -640);
        req->m_GrdName = grid_name;
        log_record("  gridkill initial parameters\n"
                   "                           grid_name: %s",
                   grid_name);
        return log_returned(name, submit_and_check<CGSvrPk_GridKill>(
                                      packet, -640, [](CGSvrPk_GridKill& r) { return r.GetErrorCode(); }));
    } catch (...) {
        return log_returned(name, -640);
    }
}

// grid_list serves as input and output: the length of the string it holds on entry is the room for
// the answer. Its text is left alone until a valid answer has arrived, so an earlier failure does
// not change it.
LORV_EXPORT int gridlist(char* root, char* grid_list) {
    const char* name = "gridlist";
    log_entering(name);
    if (!grid_list) return log_returned(name, -821);
    // strlen leaves out the terminator, so the buffer has capacity + 1 bytes and index capacity
    // may still be written.
    const std::size_t capacity = std::strlen(grid_list);
    if (capacity == 0) return log_returned(name, -822);
    if (capacity >= 10000) return log_returned(name, -823);
    if (!root) return log_returned(name, -825);
    try {
        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_GridList>(atRequest, GridList);
        CGSvrPk_GridList* req = GSvrPacketCast<CGSvrPk_GridList>(packet, atRequest, text);
        if (!req) return log_returned(name, -740);
        req->m_GrdRoot = root;
        return log_returned(name, submit_and_check<CGSvrPk_GridList>(packet, -740, [&](CGSvrPk_GridList& r) {
            std::size_t used = 0;
            std::string brief, full;
            for (const std::string& g : r.m_GrdList) {
                // A name that does not fit is skipped; later, shorter names may still fit.
                if (used + g.size() < capacity) {
                    // The strict comparison reserves one character for the space after each name,
                    // which keeps used at or below capacity. With capacity 10 and the names elev,
                    // landuse and dem, elev brings used to 5, landuse fails because 5 + 7 is 12,
                    // and dem fits because 5 + 3 is 8, giving 9.
                    brief += g;
                    brief += ' ';
                    used += g.size() + 1;
                }
                full += g;
                full += '\n';
            }
            // used equals brief.size() here, and the terminator lands at most on the place of the
            // original one. An answer without names leaves an empty string and returns 1.
            std::memcpy(grid_list, brief.data(), used);
            grid_list[used] = '\0';
            log_record("  gridlist return parameters\n"
                       "                           grid list: %s",
                       full);
            // Both strings gain one separator per name, so their sizes are equal exactly when
            // nothing was skipped. In the example above they are 9 and 17, so the caller gets
            // "elev dem " together with -824, while the log shows the complete list.
            return brief.size() == full.size() ? 1 : -824;
        }));
    } catch (...) {
        return log_returned(name, -740);
    }
}

// The refusal codes run from -741 to -751 in parameter order, so a code names the null argument:
// -747, for instance, is cell_type. The outputs are assigned only after a successful answer and
// otherwise keep their values from entry.
LORV_EXPORT int griddescribe(char* grid_name, int* y_count, int* x_count, double* y_ll, double* x_ll,
                             double* cell_size, int* cell_type, double* stat_min, double* stat_max,
                             double* stat_mean, double* stat_stddev) {
    const char* name = "griddescribe";
    log_entering(name);
    if (!grid_name) return log_returned(name, -741);
    if (!y_count) return log_returned(name, -742);
    if (!x_count) return log_returned(name, -743);
    if (!y_ll) return log_returned(name, -744);
    if (!x_ll) return log_returned(name, -745);
    if (!cell_size) return log_returned(name, -746);
    if (!cell_type) return log_returned(name, -747);
    if (!stat_min) return log_returned(name, -748);
    if (!stat_max) return log_returned(name, -749);
    if (!stat_mean) return log_returned(name, -750);
    if (!stat_stddev) return log_returned(name, -751);
    // The lambda reads the values through the caller's pointers at the moment it is called. The
    // same code can therefore log what was passed in and, later, what the answer put there. All
    // pointers must have passed the null tests above first.
    auto record = [&](const char* which) {
        log_record(kDescribeRecord, which, grid_name, address_of(y_count), *y_count, address_of(x_count),
                   *x_count, address_of(y_ll), *y_ll, address_of(x_ll), *x_ll, address_of(cell_size),
                   *cell_size, address_of(cell_type), *cell_type, address_of(stat_min), *stat_min,
                   address_of(stat_max), *stat_max, address_of(stat_mean), *stat_mean,
                   address_of(stat_stddev), *stat_stddev);
    };
    try {
        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_GridDescribe>(atRequest, GridDescribe);
        CGSvrPk_GridDescribe* req = GSvrPacketCast<CGSvrPk_GridDescribe>(packet, atRequest, text);
        if (!req) return log_returned(name, -740);
        req->m_GrdName = grid_name;
        record("initial");
        return log_returned(name, submit_and_check<CGSvrPk_GridDescribe>(packet, -740, [&](CGSvrPk_GridDescribe& r) {
            *y_count = r.m_GrdCountY;
            *x_count = r.m_GrdCountX;
            *y_ll = r.m_CoordYLL;
            *x_ll = r.m_CoordXLL;
            *cell_size = r.m_CellSize;
            *cell_type = r.m_GrdCellType;
            *stat_min = r.m_StatMin;
            *stat_max = r.m_StatMax;
            *stat_mean = r.m_StatMean;
            *stat_stddev = r.m_StatStdDev;
            // This has to come after the assignments, or the return record would show the values
            // from entry again.
            record("return");
            return r.GetErrorCode();
        }));
    } catch (...) {
        return log_returned(name, -740);
    }
}

// Only a name and a cell type are sent; dimensions and position are not part of this request.
LORV_EXPORT int gridcreate(char* grid_name, int cell_type) {
    const char* name = "gridcreate";
    log_entering(name);
    if (!grid_name) return log_returned(name, -801);
    // The type is tested before a packet exists, so a wrong one costs no exchange with the
    // service.
    if (cell_type != 1 && cell_type != 2) return log_returned(name, -802);
    try {
        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_GridCreate>(atRequest, GridCreate);
        CGSvrPk_GridCreate* req = GSvrPacketCast<CGSvrPk_GridCreate>(packet, atRequest, text);
        if (!req) return log_returned(name, -800);
        req->m_GrdName = grid_name;
        req->m_GrdCellType = cell_type;
        log_record("  gridcreate initial parameters\n"
                   "                       grid_name: %s\n"
                   "                       cell_type: %d",
                   req->m_GrdName, req->m_GrdCellType);
        return log_returned(name, submit_and_check<CGSvrPk_GridCreate>(packet, -800, [](CGSvrPk_GridCreate& r) {
            // The record prints the fields of the response, not the arguments, and so shows what
            // the service reported back.
            log_record("  gridcreate return parameters\n"
                       "                       grid_name: %s\n"
                       "                       cell_type: %d",
                       r.m_GrdName, r.m_GrdCellType);
            return r.GetErrorCode();
        }));
    } catch (...) {
        return log_returned(name, -800);
    }
}

// Just the two names are sent, so no cells pass through R's memory. Equal names are not tested
// here and go to the service as they are.
LORV_EXPORT int gridcopy(char* src_grid_name, char* dst_grid_name) {
    const char* name = "gridcopy";
    log_entering(name);
    if (!src_grid_name) return log_returned(name, -781);
    if (!dst_grid_name) return log_returned(name, -782);
    try {
        std::string text;
        Packet packet = boost::make_shared<CGSvrPk_GridCopy>(atRequest, GridCopy);
        CGSvrPk_GridCopy* req = GSvrPacketCast<CGSvrPk_GridCopy>(packet, atRequest, text);
        if (!req) return log_returned(name, -780);
        req->m_SrcGrdName = src_grid_name;
        req->m_DstGrdName = dst_grid_name;
        log_record("  gridcopy initial parameters\n"
                   "                       src_grid_name: %s\n"
                   "                       dst_grid_name: %s",
                   req->m_SrcGrdName, req->m_DstGrdName);
        return log_returned(name, submit_and_check<CGSvrPk_GridCopy>(packet, -780, [](CGSvrPk_GridCopy& r) {
            log_record("  gridcopy return parameters\n"
                       "                       src_grid_name: %s\n"
                       "                       dst_grid_name: %s",
                       r.m_SrcGrdName, r.m_DstGrdName);
            return r.GetErrorCode();
        }));
    } catch (...) {
        return log_returned(name, -780);
    }
}

// With no arguments to store, the packet needs no typed cast before it is sent. The call still
// needs an open session and returns -630 without one.
LORV_EXPORT int clear_grid_cache() {
    const char* name = "clear_grid_cache";
    log_entering(name);
    try {
        Packet packet = boost::make_shared<CGSvrPk_ClearGridCache>(atRequest);
        log_record("  clear_grid_cache request made");
        return log_returned(name, submit_and_check<CGSvrPk_ClearGridCache>(
                                      packet, -210, [](CGSvrPk_ClearGridCache& r) { return r.GetErrorCode(); }));
    } catch (...) {
        return log_returned(name, -210);
    }
}

// A return of 1 does not close the session: neither this function nor the router resets the io
// mode, so gridinit would still answer -623 until clean_up has run.
LORV_EXPORT int gridserver_retire() {
    const char* name = "gridserver_retire";
    log_entering(name);
    try {
        Packet packet = boost::make_shared<CGSvrPk_GridServerRetire>(atRequest);
        log_record("  gridserver_retire request made");
        return log_returned(name, submit_and_check<CGSvrPk_GridServerRetire>(
                                      packet, -640, [](CGSvrPk_GridServerRetire& r) { return r.GetErrorCode(); }));
    } catch (...) {
        return log_returned(name, -640);
    }
}

}  // extern "C"

// Each line must repeat the parameter types of its function in order, and a function without
// parameters uses LORV_R_TWIN0. A changed signature above needs the same change here.
LORV_R_TWIN(readgrid_int, char*, int, int*)
LORV_R_TWIN(readgrid_dbl, char*, double, double*)
LORV_R_TWIN(writegrid_int, char*, int, int, int, int*)
LORV_R_TWIN(writegrid_dbl, char*, int, int, double, double*)
LORV_R_TWIN(gridkill, char*)
LORV_R_TWIN(gridlist, char*, char*)
LORV_R_TWIN(griddescribe, char*, int*, int*, double*, double*, double*, int*, double*, double*, double*, double*)
LORV_R_TWIN(gridcreate, char*, int)
LORV_R_TWIN(gridcopy, char*, char*)
LORV_R_TWIN0(clear_grid_cache)
LORV_R_TWIN0(gridserver_retire)
