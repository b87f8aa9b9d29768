/* The boxes of a live fragmented MP4: big-endian fields written into a byte
 * vector, each box's size patched in once its contents are written. */
#include "zeltoFragmentedMp4.h"

#include <cstdio>
#include <cstring>

namespace {

/* NAL unit types that the sample form leaves out. */
const int nalSps = 7;
const int nalPps = 8;
const int nalDelimiter = 9;

class BoxWriter {
public:
    explicit BoxWriter(zeltoBytes *out) : out_(out) {}

    void u8(uint32_t v) { out_->push_back((uint8_t)v); }
    void u16(uint32_t v)
    {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v)
    {
        u16(v >> 16);
        u16(v);
    }
    void u64(uint64_t v)
    {
        u32((uint32_t)(v >> 32));
        u32((uint32_t)v);
    }
    void zeros(size_t n) { out_->insert(out_->end(), n, 0); }
    void bytes(const uint8_t *data, size_t n) { out_->insert(out_->end(), data, data + n); }
    void text(const char *fourcc) { bytes(reinterpret_cast<const uint8_t *>(fourcc), 4); }

    /* Opens a box (a full box with version and flags when full): returns
     * where its size goes, for close. */
    size_t open(const char *type)
    {
        size_t at = out_->size();
        u32(0);
        text(type);
        return at;
    }
    size_t openFull(const char *type, int version, uint32_t flags)
    {
        size_t at = open(type);
        u32((uint32_t)version << 24 | (flags & 0xFFFFFF));
        return at;
    }
    void close(size_t at)
    {
        uint32_t size = (uint32_t)(out_->size() - at);
        for (int i = 0; i < 4; i++)
            (*out_)[at + i] = (uint8_t)(size >> (24 - 8 * i));
    }
    size_t size() const { return out_->size(); }
    void patch32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            (*out_)[at + i] = (uint8_t)(v >> (24 - 8 * i));
    }

    /* The unity matrix of mvhd and tkhd. */
    void matrix()
    {
        static const uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t v : unity)
            u32(v);
    }

private:
    zeltoBytes *out_;
};

/* A box with only a count of 0 entries after its version and flags. */
void emptyTable(BoxWriter &w, const char *type)
{
    size_t box = w.openFull(type, 0, 0);
    w.u32(0);
    w.close(box);
}

void videoSampleEntry(BoxWriter &w, int width, int height, const zeltoBytes &sps,
                      const zeltoBytes &pps)
{
    size_t avc1 = w.open("avc1");
    w.zeros(6);
    w.u16(1); /* data reference index */
    w.zeros(16);
    w.u16((uint32_t)width);
    w.u16((uint32_t)height);
    w.u32(0x00480000); /* 72 dpi */
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1);    /* frames per sample */
    w.zeros(32); /* compressor name */
    w.u16(0x0018);
    w.u16(0xFFFF);

    size_t avcC = w.open("avcC");
    w.u8(1);
    w.u8(sps[1]); /* profile, compatibility flags, level */
    w.u8(sps[2]);
    w.u8(sps[3]);
    w.u8(0xFF); /* 4-byte NAL unit lengths */
    w.u8(0xE1); /* one sequence parameter set */
    w.u16((uint32_t)sps.size());
    w.bytes(sps.data(), sps.size());
    w.u8(1);
    w.u16((uint32_t)pps.size());
    w.bytes(pps.data(), pps.size());
    w.close(avcC);
    w.close(avc1);
}

}  // namespace

std::vector<zeltoNalUnit> zeltoSplitAnnexB(const uint8_t *data, size_t size)
{
    std::vector<zeltoNalUnit> units;
    size_t i = 0, start = 0;
    bool inUnit = false;
    while (i + 2 < size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (inUnit) {
                size_t end = i;
                /* The zero of a 4-byte start code belongs to it, not to the unit. */
                while (end > start && data[end - 1] == 0)
                    end--;
                units.push_back({data + start, end - start});
            }
            i += 3;
            start = i;
            inUnit = true;
        } else {
            i++;
        }
    }
    if (inUnit && size > start)
        units.push_back({data + start, size - start});
    return units;
}

bool zeltoFindParameterSets(const uint8_t *data, size_t size, zeltoBytes *sps, zeltoBytes *pps)
{
    sps->clear();
    pps->clear();
    for (const zeltoNalUnit &u : zeltoSplitAnnexB(data, size)) {
        if (u.size == 0)
            continue;
        int type = u.data[0] & 0x1F;
        if (type == nalSps && sps->empty())
            sps->assign(u.data, u.data + u.size);
        if (type == nalPps && pps->empty())
            pps->assign(u.data, u.data + u.size);
    }
    return sps->size() >= 4 && !pps->empty();
}

zeltoBytes zeltoLengthPrefixedSample(const uint8_t *annexB, size_t size)
{
    zeltoBytes sample;
    sample.reserve(size + 16);
    BoxWriter w(&sample);
    for (const zeltoNalUnit &u : zeltoSplitAnnexB(annexB, size)) {
        if (u.size == 0)
            continue;
        int type = u.data[0] & 0x1F;
        if (type == nalSps || type == nalPps || type == nalDelimiter)
            continue;
        w.u32((uint32_t)u.size);
        w.bytes(u.data, u.size);
    }
    return sample;
}

std::string zeltoAvcCodecString(const zeltoBytes &sps)
{
    if (sps.size() < 4)
        return "";
    char text[16];
    snprintf(text, sizeof(text), "avc1.%02X%02X%02X", sps[1], sps[2], sps[3]);
    return text;
}

zeltoBytes zeltoMp4InitSegment(int width, int height, const zeltoBytes &sps, const zeltoBytes &pps)
{
    zeltoBytes out;
    BoxWriter w(&out);

    size_t ftyp = w.open("ftyp");
    w.text("isom");
    w.u32(0x200);
    for (const char *brand : {"isom", "iso6", "avc1", "mp41"})
        w.text(brand);
    w.close(ftyp);

    size_t moov = w.open("moov");
    size_t mvhd = w.openFull("mvhd", 0, 0);
    w.u32(0); /* creation and modification times */
    w.u32(0);
    w.u32(ZELTO_MP4_TIMESCALE);
    w.u32(0);          /* duration: unknown, a live stream */
    w.u32(0x00010000); /* rate 1.0 */
    w.u16(0x0100);     /* volume 1.0 */
    w.zeros(10);
    w.matrix();
    w.zeros(24);
    w.u32(2); /* next track id */
    w.close(mvhd);

    size_t trak = w.open("trak");
    size_t tkhd = w.openFull("tkhd", 0, 3); /* enabled, in the movie */
    w.u32(0);
    w.u32(0);
    w.u32(1); /* track id */
    w.u32(0);
    w.u32(0); /* duration */
    w.zeros(8);
    w.u16(0); /* layer */
    w.u16(0); /* alternate group */
    w.u16(0); /* volume: video has none */
    w.u16(0);
    w.matrix();
    w.u32((uint32_t)width << 16);
    w.u32((uint32_t)height << 16);
    w.close(tkhd);

    size_t mdia = w.open("mdia");
    size_t mdhd = w.openFull("mdhd", 0, 0);
    w.u32(0);
    w.u32(0);
    w.u32(ZELTO_MP4_TIMESCALE);
    w.u32(0);
    w.u16(0x55C4); /* language "und" */
    w.u16(0);
    w.close(mdhd);
    size_t hdlr = w.openFull("hdlr", 0, 0);
    w.u32(0);
    w.text("vide");
    w.zeros(12);
    static const char handlerName[] = "VideoHandler";
    w.bytes(reinterpret_cast<const uint8_t *>(handlerName), sizeof(handlerName));
    w.close(hdlr);

    size_t minf = w.open("minf");
    size_t vmhd = w.openFull("vmhd", 0, 1);
    w.zeros(8); /* graphics mode and colour */
    w.close(vmhd);
    size_t dinf = w.open("dinf");
    size_t dref = w.openFull("dref", 0, 0);
    w.u32(1);
    size_t url = w.openFull("url ", 0, 1); /* the data is in this file */
    w.close(url);
    w.close(dref);
    w.close(dinf);

    size_t stbl = w.open("stbl");
    size_t stsd = w.openFull("stsd", 0, 0);
    w.u32(1);
    videoSampleEntry(w, width, height, sps, pps);
    w.close(stsd);
    emptyTable(w, "stts");
    emptyTable(w, "stsc");
    size_t stsz = w.openFull("stsz", 0, 0);
    w.u32(0); /* sample size: per sample */
    w.u32(0);
    w.close(stsz);
    emptyTable(w, "stco");
    w.close(stbl);
    w.close(minf);
    w.close(mdia);
    w.close(trak);

    size_t mvex = w.open("mvex");
    size_t trex = w.openFull("trex", 0, 0);
    w.u32(1); /* track id */
    w.u32(1); /* sample description */
    w.u32(0); /* duration, size and flags: given by each fragment */
    w.u32(0);
    w.u32(0);
    w.close(trex);
    w.close(mvex);
    w.close(moov);
    return out;
}

/* Sample flags: a sync sample depends on no other; any other sample depends
 * on earlier ones and is no sync sample. */
#define ZELTO_MP4_SYNC_SAMPLE 0x02000000u
#define ZELTO_MP4_NON_SYNC_SAMPLE 0x01010000u

zeltoBytes zeltoMp4Fragment(uint32_t sequence, uint64_t decodeTime, uint32_t duration,
                            bool keyFrame, const zeltoBytes &sample)
{
    zeltoBytes out;
    out.reserve(sample.size() + 128);
    BoxWriter w(&out);

    size_t moof = w.open("moof");
    size_t mfhd = w.openFull("mfhd", 0, 0);
    w.u32(sequence);
    w.close(mfhd);
    size_t traf = w.open("traf");
    size_t tfhd = w.openFull("tfhd", 0, 0x020000); /* offsets from the moof */
    w.u32(1);
    w.close(tfhd);
    size_t tfdt = w.openFull("tfdt", 1, 0);
    w.u64(decodeTime);
    w.close(tfdt);
    /* Data offset, then each sample's duration, size and flags. */
    size_t trun = w.openFull("trun", 0, 0x000701);
    w.u32(1);
    size_t dataOffset = w.size();
    w.u32(0);
    w.u32(duration);
    w.u32((uint32_t)sample.size());
    w.u32(keyFrame ? ZELTO_MP4_SYNC_SAMPLE : ZELTO_MP4_NON_SYNC_SAMPLE);
    w.close(trun);
    w.close(traf);
    w.close(moof);
    /* The sample follows the mdat's 8-byte header. */
    w.patch32(dataOffset, (uint32_t)(w.size() - moof + 8));

    size_t mdat = w.open("mdat");
    w.bytes(sample.data(), sample.size());
    w.close(mdat);
    return out;
}
