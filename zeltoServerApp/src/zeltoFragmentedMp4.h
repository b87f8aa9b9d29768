/* Fragmented MP4 (ISO base media file format) for a live H.264 stream: an
 * initialisation segment (ftyp and moov, no samples) and then one movie
 * fragment (moof and mdat) per picture, as Media Source Extensions and
 * libavformat's demuxer read them. The movie has no duration, so players
 * take it for a live stream. One video track, id 1. */
#ifndef ZELTO_FRAGMENTED_MP4_H
#define ZELTO_FRAGMENTED_MP4_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

typedef std::vector<uint8_t> zeltoBytes;

/* Time scale of the track: 90 kHz, the usual clock of video. */
#define ZELTO_MP4_TIMESCALE 90000

/* The NAL units of an Annex B byte stream (start codes 00 00 01 or
 * 00 00 00 01), without their start codes. */
struct zeltoNalUnit {
    const uint8_t *data;
    size_t size;
};
std::vector<zeltoNalUnit> zeltoSplitAnnexB(const uint8_t *data, size_t size);

/* The first sequence and picture parameter sets of an Annex B stream (the
 * encoder's global header); false when either is missing. */
bool zeltoFindParameterSets(const uint8_t *data, size_t size, zeltoBytes *sps, zeltoBytes *pps);

/* An access unit in the MP4 sample form: every NAL unit with a 4-byte
 * big-endian length in place of its start code. Parameter sets and access
 * unit delimiters are left out, as the initialisation segment carries the
 * parameter sets. */
zeltoBytes zeltoLengthPrefixedSample(const uint8_t *annexB, size_t size);

/* The RFC 6381 codec text of a sequence parameter set, "avc1.PPCCLL" (profile,
 * constraint flags, level in hexadecimal), as MediaSource.addSourceBuffer
 * takes it; "" for a parameter set too short. */
std::string zeltoAvcCodecString(const zeltoBytes &sps);

/* ftyp and moov for a width x height H.264 track with these parameter sets
 * (profiles below High: the avcC record has no extension). */
zeltoBytes zeltoMp4InitSegment(int width, int height, const zeltoBytes &sps, const zeltoBytes &pps);

/* moof and mdat of one sample: fragment number sequence (from 1), decode
 * time and duration in ZELTO_MP4_TIMESCALE units, and whether it is a key
 * frame (a sync sample, from which decoding can start). */
zeltoBytes zeltoMp4Fragment(uint32_t sequence, uint64_t decodeTime, uint32_t duration,
                            bool keyFrame, const zeltoBytes &sample);

#endif
