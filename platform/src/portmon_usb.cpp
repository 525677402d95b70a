// Simulated USB ports ("USBnnn"): the host end of the simulated channel
// (zplat/usbsim.h). A document connects to the printer, job bytes go out on
// the bulk-out pipe, reads return the printer's status replies (0 bytes when
// none came within the read time-out), and the end of the document tells the
// printer that the job ends here and succeeds only once the printer answers
// that it has taken the job: a printer that reset or went away before it
// took the job's end, or that does not answer within the write time-out,
// fails it.
#include "portmon_internal.h"

#include "win32/kernel.h"
#include "zplat/usbsim.h"

namespace zplat::portmon {

namespace {

class UsbPort : public PortObject {
public:
    using PortObject::PortObject;
    ~UsbPort() override { channel_.Close(); }

    bool StartDoc(const std::u16string&, DWORD, const DOC_INFO_1W*) override {
        if (inDoc_) {
            SetLastError(ERROR_BUSY);
            return false;
        }
        if (!channel_.IsOpen() && !channel_.Connect(Narrow(), UsbAttachMs())) {
            SetLastError(ERROR_NOT_READY);
            return false;
        }
        inDoc_ = true;
        return true;
    }

    bool Write(const BYTE* data, DWORD size, DWORD* written) override {
        if (!channel_.IsOpen()) {
            SetLastError(ERROR_NOT_READY);
            return false;
        }
        const size_t n = channel_.Write(data, size, timeouts_.writeMs);
        *written = static_cast<DWORD>(n);
        if (n > 0 || size == 0) return true;
        SetLastError(channel_.IsOpen() ? ERROR_TIMEOUT : ERROR_CONNECTION_ABORTED);
        return false;
    }

    bool Read(BYTE* out, DWORD size, DWORD* read) override {
        if (!channel_.IsOpen()) {
            SetLastError(ERROR_NOT_READY);
            return false;
        }
        *read = static_cast<DWORD>(channel_.Read(out, size, timeouts_.readMs));
        if (*read == 0 && !channel_.IsOpen()) {
            SetLastError(ERROR_CONNECTION_ABORTED);
            return false;
        }
        return true;
    }

    bool EndDoc() override {
        inDoc_ = false;
        if (!channel_.IsOpen()) {
            SetLastError(ERROR_CONNECTION_ABORTED);
            return false;
        }
        switch (channel_.EndOfJobTaken(timeouts_.writeMs)) {
            case usbsim::HostChannel::EndResult::Taken: return true;
            case usbsim::HostChannel::EndResult::NoAnswer:
                // The printer may still take it: the connection is not to be
                // reused for another job meanwhile.
                channel_.Close();
                SetLastError(ERROR_TIMEOUT);
                return false;
            case usbsim::HostChannel::EndResult::NotTaken: break;
        }
        channel_.Close();
        SetLastError(ERROR_CONNECTION_ABORTED);
        return false;
    }
    void Close() override { channel_.Close(); }

private:
    std::string Narrow() const {
        std::string s;
        for (char16_t c : name_) s += static_cast<char>(c);
        return s;
    }
    usbsim::HostChannel channel_;
};

}  // namespace

std::unique_ptr<PortObject> NewUsbPort(const std::u16string& name) { return std::make_unique<UsbPort>(name); }

}  // namespace zplat::portmon
