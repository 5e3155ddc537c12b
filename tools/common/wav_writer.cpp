#include "tools/common/wav_writer.h"

#include <sndfile.h>

bool WavWriter::open(const std::string& path, int channels, int rate) {
    close();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // RF64 past 4 GiB, which plain RIFF cannot describe; a plain WAV file below.
    info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    sf_command(f, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // A PEAK chunk would have to be rewritten with every flush; readers do not need it.
    sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    file_ = f;
    channels_ = channels;
    rate_ = rate;
    frames_ = 0;
    failed_ = false;
    return true;
}

bool WavWriter::write(const float* frames, size_t count) {
    if (!file_ || failed_) return false;
    if (sf_writef_float(file_, frames, static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
        failed_ = true;
        return false;
    }
    frames_ += count;
    return true;
}

bool WavWriter::flush() {
    if (!file_ || failed_) return false;
    // The header's lengths are brought up to date, so a meter killed outright
    // leaves a file that plays up to here.
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    sf_write_sync(file_);
    if (sf_error(file_) != SF_ERR_NO_ERROR) failed_ = true;
    return !failed_;
}

bool WavWriter::close() {
    if (!file_) return true;
    const bool ok = !failed_ && sf_error(file_) == SF_ERR_NO_ERROR;
    const bool closed = sf_close(file_) == 0;
    file_ = nullptr;
    return ok && closed;
}
