#include "filters/ZrDecimation.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

int maxLookupFactor = 0;
uint8_t* decimationTable = nullptr;
size_t* decimationIndex = nullptr;
int32_t* tapTable = nullptr;
size_t tapIndex[maxDecimationFactor + 1] = {};
bool hostIsLittleEndian = true;

namespace {

// Kernels of kind 1, factors 2..32 in increasing order, 2f weights each
// (kernel f starts at weight f * f - f - 2). Every kernel is symmetric and
// sums to just under 1; the outermost pair carries the part of the wider
// low-pass response that falls outside the window, which is why it grows
// past its neighbours from factor 7 on.
const float kernelWeights[] = {
    // factor 2
    0.162673f, 0.337286f, 0.337286f, 0.162673f,
    // factor 3
    0.092746f, 0.171956f, 0.235255f, 0.235255f, 0.171956f, 0.092746f,
    // factor 4
    0.066857f, 0.104228f, 0.150364f, 0.178510f, 0.178510f, 0.150364f, 0.104228f, 0.066857f,
    // factor 5
    0.055163f, 0.072210f, 0.102291f, 0.127433f, 0.142863f, 0.142863f, 0.127433f, 0.102291f,
    0.072210f, 0.055163f,
    // factor 6
    0.047367f, 0.053535f, 0.074724f, 0.094952f, 0.110198f, 0.119186f, 0.119186f, 0.110198f,
    0.094952f, 0.074724f, 0.053535f, 0.047367f,
    // factor 7
    0.041799f, 0.041571f, 0.057327f, 0.073132f, 0.086759f, 0.096984f, 0.102391f, 0.102391f,
    0.096984f, 0.086759f, 0.073132f, 0.057327f, 0.041571f, 0.041799f,
    // factor 8
    0.038344f, 0.033913f, 0.045881f, 0.058085f, 0.069280f, 0.078974f, 0.085906f, 0.089579f,
    0.089579f, 0.085906f, 0.078974f, 0.069280f, 0.058085f, 0.045881f, 0.033913f, 0.038344f,
    // factor 9
    0.036037f, 0.028442f, 0.037870f, 0.047453f, 0.056662f, 0.064995f, 0.071949f, 0.076929f,
    0.079626f, 0.079626f, 0.076929f, 0.071949f, 0.064995f, 0.056662f, 0.047453f, 0.037870f,
    0.028442f, 0.036037f,
    // factor 10
    0.034192f, 0.024370f, 0.031937f, 0.039689f, 0.047358f, 0.054522f, 0.060850f, 0.065920f,
    0.069564f, 0.071562f, 0.071562f, 0.069564f, 0.065920f, 0.060850f, 0.054522f, 0.047358f,
    0.039689f, 0.031937f, 0.024370f, 0.034192f,
    // factor 11
    0.032682f, 0.021286f, 0.027443f, 0.033822f, 0.040177f, 0.046313f, 0.051987f, 0.056983f,
    0.060799f, 0.063479f, 0.064993f, 0.064993f, 0.063479f, 0.060799f, 0.056983f, 0.051987f,
    0.046313f, 0.040177f, 0.033822f, 0.027443f, 0.021286f, 0.032682f,
    // factor 12
    0.031423f, 0.018880f, 0.023967f, 0.029280f, 0.034658f, 0.039940f, 0.044903f, 0.049386f,
    0.053279f, 0.056348f, 0.058371f, 0.059530f, 0.059530f, 0.058371f, 0.056348f, 0.053279f,
    0.049386f, 0.044903f, 0.039940f, 0.034658f, 0.029280f, 0.023967f, 0.018880f, 0.031423f,
    // factor 13
    0.030359f, 0.016959f, 0.021221f, 0.025687f, 0.030327f, 0.034785f, 0.039166f, 0.043261f,
    0.046916f, 0.049937f, 0.052425f, 0.054013f, 0.054910f, 0.054910f, 0.054013f, 0.052425f,
    0.049937f, 0.046916f, 0.043261f, 0.039166f, 0.034785f, 0.030327f, 0.025687f, 0.021221f,
    0.016959f, 0.030359f,
    // factor 14
    0.029446f, 0.015399f, 0.019006f, 0.022800f, 0.026782f, 0.030643f, 0.034536f, 0.038169f,
    0.041533f, 0.044514f, 0.046958f, 0.048947f, 0.050267f, 0.050966f, 0.050966f, 0.050267f,
    0.048947f, 0.046958f, 0.044514f, 0.041533f, 0.038169f, 0.034536f, 0.030643f, 0.026782f,
    0.022800f, 0.019006f, 0.015399f, 0.029446f,
    // factor 15
    0.028655f, 0.014110f, 0.017187f, 0.020429f, 0.023871f, 0.027312f, 0.030646f, 0.033937f,
    0.037017f, 0.039812f, 0.042246f, 0.044301f, 0.045892f, 0.047003f, 0.047549f, 0.047549f,
    0.047003f, 0.045892f, 0.044301f, 0.042246f, 0.039812f, 0.037017f, 0.033937f, 0.030646f,
    0.027312f, 0.023871f, 0.020429f, 0.017187f, 0.014110f, 0.028655f,
    // factor 16
    0.027963f, 0.013025f, 0.015665f, 0.018446f, 0.021440f, 0.024558f, 0.027394f, 0.030416f,
    0.033183f, 0.035816f, 0.038158f, 0.040156f, 0.041901f, 0.043187f, 0.044116f, 0.044544f,
    0.044544f, 0.044116f, 0.043187f, 0.041901f, 0.040156f, 0.038158f, 0.035816f, 0.033183f,
    0.030416f, 0.027394f, 0.024558f, 0.021440f, 0.018446f, 0.015665f, 0.013025f, 0.027963f,
    // factor 17
    0.027446f, 0.012044f, 0.014389f, 0.016825f, 0.019445f, 0.022168f, 0.024769f, 0.027376f,
    0.029932f, 0.032328f, 0.034555f, 0.036525f, 0.038232f, 0.039686f, 0.040776f, 0.041553f,
    0.041919f, 0.041919f, 0.041553f, 0.040776f, 0.039686f, 0.038232f, 0.036525f, 0.034555f,
    0.032328f, 0.029932f, 0.027376f, 0.024769f, 0.022168f, 0.019445f, 0.016825f, 0.014389f,
    0.012044f, 0.027446f,
    // factor 18
    0.026986f, 0.011190f, 0.013286f, 0.015438f, 0.017754f, 0.020137f, 0.022528f, 0.024800f,
    0.027170f, 0.029351f, 0.031437f, 0.033329f, 0.035000f, 0.036460f, 0.037676f, 0.038601f,
    0.039256f, 0.039569f, 0.039569f, 0.039256f, 0.038601f, 0.037676f, 0.036460f, 0.035000f,
    0.033329f, 0.031437f, 0.029351f, 0.027170f, 0.024800f, 0.022528f, 0.020137f, 0.017754f,
    0.015438f, 0.013286f, 0.011190f, 0.026986f,
    // factor 19
    0.026575f, 0.010444f, 0.012329f, 0.014245f, 0.016302f, 0.018404f, 0.020599f, 0.022633f,
    0.024734f, 0.026765f, 0.028688f, 0.030506f, 0.032151f, 0.033578f, 0.034837f, 0.035860f,
    0.036646f, 0.037201f, 0.037471f, 0.037471f, 0.037201f, 0.036646f, 0.035860f, 0.034837f,
    0.033578f, 0.032151f, 0.030506f, 0.028688f, 0.026765f, 0.024734f, 0.022633f, 0.020599f,
    0.018404f, 0.016302f, 0.014245f, 0.012329f, 0.010444f, 0.026575f,
    // factor 20
    0.026204f, 0.009790f, 0.011494f, 0.013212f, 0.015025f, 0.016919f, 0.018890f, 0.020781f,
    0.022635f, 0.024543f, 0.026306f, 0.028001f, 0.029570f, 0.030983f, 0.032243f, 0.033344f,
    0.034211f, 0.034881f, 0.035352f, 0.035584f, 0.035584f, 0.035352f, 0.034881f, 0.034211f,
    0.033344f, 0.032243f, 0.030983f, 0.029570f, 0.028001f, 0.026306f, 0.024543f, 0.022635f,
    0.020781f, 0.018890f, 0.016919f, 0.015025f, 0.013212f, 0.011494f, 0.009790f, 0.026204f,
    // factor 21
    0.025869f, 0.009210f, 0.010756f, 0.012308f, 0.013909f, 0.015661f, 0.017407f, 0.019163f,
    0.020828f, 0.022558f, 0.024208f, 0.025786f, 0.027301f, 0.028658f, 0.029890f, 0.030980f,
    0.031949f, 0.032699f, 0.033275f, 0.033677f, 0.033876f, 0.033876f, 0.033677f, 0.033275f,
    0.032699f, 0.031949f, 0.030980f, 0.029890f, 0.028658f, 0.027301f, 0.025786f, 0.024208f,
    0.022558f, 0.020828f, 0.019163f, 0.017407f, 0.015661f, 0.013909f, 0.012308f, 0.010756f,
    0.009210f, 0.025869f,
    // factor 22
    0.025565f, 0.008692f, 0.010102f, 0.011513f, 0.012950f, 0.014565f, 0.016110f, 0.017736f,
    0.019269f, 0.020807f, 0.022377f, 0.023831f, 0.025238f, 0.026559f, 0.027771f, 0.028849f,
    0.029805f, 0.030638f, 0.031310f, 0.031807f, 0.032150f, 0.032324f, 0.032324f, 0.032150f,
    0.031807f, 0.031310f, 0.030638f, 0.029805f, 0.028849f, 0.027771f, 0.026559f, 0.025238f,
    0.023831f, 0.022377f, 0.020807f, 0.019269f, 0.017736f, 0.016110f, 0.014565f, 0.012950f,
    0.011513f, 0.010102f, 0.008692f, 0.025565f,
    // factor 23
    0.025287f, 0.008228f, 0.009518f, 0.010812f, 0.012118f, 0.013592f, 0.014971f, 0.016455f,
    0.017894f, 0.019287f, 0.020730f, 0.022093f, 0.023412f, 0.024678f, 0.025839f, 0.026899f,
    0.027867f, 0.028710f, 0.029428f, 0.030024f, 0.030460f, 0.030757f, 0.030909f, 0.030909f,
    0.030757f, 0.030460f, 0.030024f, 0.029428f, 0.028710f, 0.027867f, 0.026899f, 0.025839f,
    0.024678f, 0.023412f, 0.022093f, 0.020730f, 0.019287f, 0.017894f, 0.016455f, 0.014971f,
    0.013592f, 0.012118f, 0.010812f, 0.009518f, 0.008228f, 0.025287f,
    // factor 24
    0.025032f, 0.007811f, 0.008994f, 0.010189f, 0.011379f, 0.012689f, 0.013980f, 0.015326f,
    0.016669f, 0.017955f, 0.019248f, 0.020563f, 0.021782f, 0.022970f, 0.024099f, 0.025130f,
    0.026078f, 0.026928f, 0.027682f, 0.028310f, 0.028835f, 0.029223f, 0.029480f, 0.029616f,
    0.029616f, 0.029480f, 0.029223f, 0.028835f, 0.028310f, 0.027682f, 0.026928f, 0.026078f,
    0.025130f, 0.024099f, 0.022970f, 0.021782f, 0.020563f, 0.019248f, 0.017955f, 0.016669f,
    0.015326f, 0.013980f, 0.012689f, 0.011379f, 0.010189f, 0.008994f, 0.007811f, 0.025032f,
    // factor 25
    0.024797f, 0.007432f, 0.008522f, 0.009626f, 0.010719f, 0.011878f, 0.013123f, 0.014321f,
    0.015571f, 0.016772f, 0.017953f, 0.019177f, 0.020320f, 0.021439f, 0.022512f, 0.023514f,
    0.024440f, 0.025289f, 0.026038f, 0.026720f, 0.027273f, 0.027729f, 0.028079f, 0.028303f,
    0.028421f, 0.028421f, 0.028303f, 0.028079f, 0.027729f, 0.027273f, 0.026720f, 0.026038f,
    0.025289f, 0.024440f, 0.023514f, 0.022512f, 0.021439f, 0.020320f, 0.019177f, 0.017953f,
    0.016772f, 0.015571f, 0.014321f, 0.013123f, 0.011878f, 0.010719f, 0.009626f, 0.008522f,
    0.007432f, 0.024797f,
    // factor 26
    0.024581f, 0.007088f, 0.008094f, 0.009117f, 0.010127f, 0.011152f, 0.012361f, 0.013425f,
    0.014578f, 0.015709f, 0.016805f, 0.017909f, 0.019021f, 0.020058f, 0.021073f, 0.022051f,
    0.022941f, 0.023768f, 0.024531f, 0.025204f, 0.025808f, 0.026304f, 0.026703f, 0.027021f,
    0.027218f, 0.027321f, 0.027321f, 0.027218f, 0.027021f, 0.026703f, 0.026304f, 0.025808f,
    0.025204f, 0.024531f, 0.023768f, 0.022941f, 0.022051f, 0.021073f, 0.020058f, 0.019021f,
    0.017909f, 0.016805f, 0.015709f, 0.014578f, 0.013425f, 0.012361f, 0.011152f, 0.010127f,
    0.009117f, 0.008094f, 0.007088f, 0.024581f,
    // factor 27
    0.024380f, 0.006773f, 0.007704f, 0.008655f, 0.009593f, 0.010529f, 0.011671f, 0.012622f,
    0.013689f, 0.014748f, 0.015774f, 0.016785f, 0.017840f, 0.018810f, 0.019771f, 0.020693f,
    0.021567f, 0.022373f, 0.023127f, 0.023809f, 0.024416f, 0.024947f, 0.025395f, 0.025748f,
    0.026035f, 0.026211f, 0.026303f, 0.026303f, 0.026211f, 0.026035f, 0.025748f, 0.025395f,
    0.024947f, 0.024416f, 0.023809f, 0.023127f, 0.022373f, 0.021567f, 0.020693f, 0.019771f,
    0.018810f, 0.017840f, 0.016785f, 0.015774f, 0.014748f, 0.013689f, 0.012622f, 0.011671f,
    0.010529f, 0.009593f, 0.008655f, 0.007704f, 0.006773f, 0.024380f,
    // factor 28
    0.024194f, 0.006485f, 0.007348f, 0.008235f, 0.009110f, 0.009977f, 0.010997f, 0.011923f,
    0.012889f, 0.013877f, 0.014845f, 0.015787f, 0.016741f, 0.017694f, 0.018586f, 0.019463f,
    0.020309f, 0.021096f, 0.021822f, 0.022513f, 0.023116f, 0.023665f, 0.024140f, 0.024546f,
    0.024860f, 0.025117f, 0.025277f, 0.025356f, 0.025356f, 0.025277f, 0.025117f, 0.024860f,
    0.024546f, 0.024140f, 0.023665f, 0.023116f, 0.022513f, 0.021822f, 0.021096f, 0.020309f,
    0.019463f, 0.018586f, 0.017694f, 0.016741f, 0.015787f, 0.014845f, 0.013877f, 0.012889f,
    0.011923f, 0.010997f, 0.009977f, 0.009110f, 0.008235f, 0.007348f, 0.006485f, 0.024194f,
    // factor 29
    0.024021f, 0.006220f, 0.007022f, 0.007852f, 0.008670f, 0.009475f, 0.010381f, 0.011304f,
    0.012165f, 0.013085f, 0.013997f, 0.014886f, 0.015756f, 0.016677f, 0.017510f, 0.018344f,
    0.019146f, 0.019914f, 0.020624f, 0.021287f, 0.021910f, 0.022457f, 0.022954f, 0.023383f,
    0.023750f, 0.024029f, 0.024263f, 0.024406f, 0.024480f, 0.024480f, 0.024406f, 0.024263f,
    0.024029f, 0.023750f, 0.023383f, 0.022954f, 0.022457f, 0.021910f, 0.021287f, 0.020624f,
    0.019914f, 0.019146f, 0.018344f, 0.017510f, 0.016677f, 0.015756f, 0.014886f, 0.013997f,
    0.013085f, 0.012165f, 0.011304f, 0.010381f, 0.009475f, 0.008670f, 0.007852f, 0.007022f,
    0.006220f, 0.024021f,
    // factor 30
    0.023859f, 0.005976f, 0.006722f, 0.007500f, 0.008270f, 0.009018f, 0.009818f, 0.010746f,
    0.011508f, 0.012368f, 0.013223f, 0.014064f, 0.014882f, 0.015717f, 0.016539f, 0.017315f,
    0.018081f, 0.018820f, 0.019516f, 0.020160f, 0.020777f, 0.021333f, 0.021833f, 0.022282f,
    0.022672f, 0.023001f, 0.023252f, 0.023465f, 0.023593f, 0.023658f, 0.023658f, 0.023593f,
    0.023465f, 0.023252f, 0.023001f, 0.022672f, 0.022282f, 0.021833f, 0.021333f, 0.020777f,
    0.020160f, 0.019516f, 0.018820f, 0.018081f, 0.017315f, 0.016539f, 0.015717f, 0.014882f,
    0.014064f, 0.013223f, 0.012368f, 0.011508f, 0.010746f, 0.009818f, 0.009018f, 0.008270f,
    0.007500f, 0.006722f, 0.005976f, 0.023859f,
    // factor 31
    0.023708f, 0.005749f, 0.006445f, 0.007175f, 0.007902f, 0.008600f, 0.009300f, 0.010238f,
    0.010910f, 0.011714f, 0.012514f, 0.013313f, 0.014088f, 0.014841f, 0.015655f, 0.016375f,
    0.017106f, 0.017812f, 0.018491f, 0.019126f, 0.019707f, 0.020286f, 0.020781f, 0.021238f,
    0.021644f, 0.022000f, 0.022297f, 0.022520f, 0.022716f, 0.022830f, 0.022887f, 0.022887f,
    0.022830f, 0.022716f, 0.022520f, 0.022297f, 0.022000f, 0.021644f, 0.021238f, 0.020781f,
    0.020286f, 0.019707f, 0.019126f, 0.018491f, 0.017812f, 0.017106f, 0.016375f, 0.015655f,
    0.014841f, 0.014088f, 0.013313f, 0.012514f, 0.011714f, 0.010910f, 0.010238f, 0.009300f,
    0.008600f, 0.007902f, 0.007175f, 0.006445f, 0.005749f, 0.023708f,
    // factor 32
    0.023578f, 0.005543f, 0.006198f, 0.006875f, 0.007551f, 0.008202f, 0.008858f, 0.009746f,
    0.010364f, 0.011126f, 0.011875f, 0.012623f, 0.013351f, 0.014062f, 0.014833f, 0.015508f,
    0.016212f, 0.016885f, 0.017537f, 0.018152f, 0.018723f, 0.019295f, 0.019782f, 0.020253f,
    0.020669f, 0.021041f, 0.021361f, 0.021621f, 0.021854f, 0.022001f, 0.022118f, 0.022171f,
    0.022171f, 0.022118f, 0.022001f, 0.021854f, 0.021621f, 0.021361f, 0.021041f, 0.020669f,
    0.020253f, 0.019782f, 0.019295f, 0.018723f, 0.018152f, 0.017537f, 0.016885f, 0.016212f,
    0.015508f, 0.014833f, 0.014062f, 0.013351f, 0.012623f, 0.011875f, 0.011126f, 0.010364f,
    0.009746f, 0.008858f, 0.008202f, 0.007551f, 0.006875f, 0.006198f, 0.005543f, 0.023578f
};
const int kernelWeightCount = sizeof(kernelWeights) / sizeof(kernelWeights[0]);
static_assert(sizeof(kernelWeights) / sizeof(kernelWeights[0]) == 1054, "kernel table size");

// Offset of kernel (kind, factor) in kernelWeights, -1 for none.
int kernelOffset(int kind, int factor)
{
    if (kind != 1 || factor < 2 || factor > maxDecimationFactor)
        return -1;
    return factor * factor - factor - 2;
}

bool tablesBuilt = false;

// Each tap product trunc(v * w * 16384) is also (v * M) >> s for the
// float w = M * 2^-(s + 14) with M < 2^24: exact integer arithmetic that
// vectorises where a table read per sample would not, and needs no
// allocation. Checked against the double product when the tables are
// built; where the check fails, the double product serves.
uint32_t tapMul[1054];
int tapShift[1054];
bool tapArithmeticExact = false;

// Tap product number `weight` of kernelWeights for sample value v, as the
// tap tables hold it, computed without them.
inline int32_t tapProduct(int weight, unsigned v)
{
    if (tapArithmeticExact)
        return (int32_t)((v * tapMul[weight]) >> tapShift[weight]);
    return (int32_t)((double)v * kernelWeights[weight] * 16384.0);
}

// For 1-bit windows above the lookup limit: the expansion to 0 or 255 and
// the 8-bit pass sum tapTable[k][255] over the set pixels k, so the sum of
// a window is the sum over its bytes of per-byte partial sums (integer
// addition, the same result). Chunk j of factor f's window covers pixels
// 8j .. 8j + 7 (the first pixel in the byte's top bit); 256 ints per chunk.
// Null where the coefficient block could not be allocated.
int32_t* bitChunkTable = nullptr;
size_t bitChunkIndex[maxDecimationFactor + 1];

// For factors up to 4 at depth 8: the grey values of two neighbouring
// windows (3f bits, the first window in the top 2f) as two bytes, so one
// read yields two samples.
const int maxPairFactor = 4;
// Null where the lookup block could not be allocated.
uint8_t* pairTable = nullptr;
size_t pairIndex[maxPairFactor + 1];

size_t pairTableBytes()
{
    size_t total = 0;
    for (int f = 2; f <= std::min(maxPairFactor, maxLookupFactor); ++f)
        total += (size_t)2 << (3 * f);
    return total;
}

void initPairTables()
{
    size_t offset = 0;
    for (int f = 2; f <= std::min(maxPairFactor, maxLookupFactor); ++f) {
        pairIndex[f] = offset;
        const uint8_t* t = decimationTable + decimationIndex[f];
        const uint32_t windowMask = (1u << (2 * f)) - 1;
        for (uint32_t p = 0; p < (1u << (3 * f)); ++p) {
            pairTable[offset++] = t[p >> f];
            pairTable[offset++] = t[p & windowMask];
        }
    }
}

size_t bitChunkTableInts()
{
    size_t total = 0;
    for (int f = 2; f <= maxDecimationFactor; ++f)
        if (f > maxLookupFactor)
            total += (size_t)256 * ((2 * f + 7) / 8);
    return total;
}

void initBitChunkTables()
{
    size_t offset = 0;
    for (int f = 2; f <= maxDecimationFactor; ++f) {
        if (f <= maxLookupFactor)
            continue;
        bitChunkIndex[f] = offset;
        const int32_t* taps = tapTable + tapIndex[f];
        for (int j = 0; j < (2 * f + 7) / 8; ++j, offset += 256)
            for (int b = 0; b < 256; ++b) {
                int32_t sum = 0;
                for (int t = 0; t < 8 && 8 * j + t < 2 * f; ++t)
                    if (b & (0x80 >> t))
                        sum += taps[256 * (8 * j + t) + 255];
                bitChunkTable[offset + b] = sum;
            }
    }
}

inline int clampByte(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

int quantizeSum(double s)
{
    double v = s * 255.0 + 0.5;
    if (!(v > 0.0))
        return 0;
    if (v >= 256.0)
        return 255;
    return clampByte((int)v);
}

// Fills the table of one factor. A pattern's sum adds its weights in
// increasing bit order; it is built from the sum of the pattern without its
// highest bit plus that bit's weight, which is exactly that order. The low
// `lowBits` bits come from one array of prefix sums; the high bits are
// added level by level, one array per level, so every table byte is written
// once and in runs.
void fillHighBits(uint8_t* table, const double* base, int bit, int nbits, int lowBits, size_t hi,
                  const float* w, std::vector<std::vector<double>>& levels)
{
    const size_t lowCount = (size_t)1 << lowBits;
    if (bit == nbits) {
        uint8_t* out = table + (hi << lowBits);
        for (size_t q = 0; q < lowCount; ++q)
            out[q] = (uint8_t)quantizeSum(base[q]);
        return;
    }
    fillHighBits(table, base, bit + 1, nbits, lowBits, hi, w, levels);
    double* next = levels[bit - lowBits].data();
    const double wb = w[bit];
    for (size_t q = 0; q < lowCount; ++q)
        next[q] = base[q] + wb;
    fillHighBits(table, next, bit + 1, nbits, lowBits, hi | ((size_t)1 << (bit - lowBits)), w, levels);
}

void buildLookupTable(int factor, uint8_t* table)
{
    const float* w = kernelWeights + kernelOffset(1, factor);
    const int nbits = 2 * factor;
    const int lowBits = std::min(nbits, 12);
    const size_t lowCount = (size_t)1 << lowBits;
    std::vector<double> low(lowCount);
    low[0] = 0.0;
    int top = 0;
    for (size_t q = 1; q < lowCount; ++q) {
        if (q == ((size_t)2 << top))
            ++top;
        low[q] = low[q ^ ((size_t)1 << top)] + (double)w[top];
    }
    std::vector<std::vector<double>> levels(nbits - lowBits, std::vector<double>(lowCount));
    fillHighBits(table, low.data(), lowBits, nbits, lowBits, 0, w, levels);
}

// The arithmetic form of every tap product; no allocation.
void initTapArithmetic()
{
    bool exact = true;
    for (int k = 0; k < kernelWeightCount; ++k) {
        const double w = kernelWeights[k];
        int e = 0;
        const double fr = std::frexp(w, &e);
        const uint32_t mul = (uint32_t)std::ldexp(fr, 24);
        const int shift = 10 - e;
        tapMul[k] = mul;
        tapShift[k] = shift;
        for (unsigned v = 0; v < 256; ++v)
            if (shift < 0 || shift > 31 || (int32_t)((v * mul) >> shift) != (int32_t)((double)v * w * 16384.0))
                exact = false;
    }
    tapArithmeticExact = exact;
}

// The coefficient block: the tap tables, then the bit chunk tables.
void initTapTables(DecimationBlockAllocator allocate)
{
    const size_t tapInts = (size_t)256 * kernelWeightCount;
    size_t offset = 0;
    for (int f = 2; f <= maxDecimationFactor; ++f) {
        tapIndex[f] = offset;
        offset += (size_t)512 * f;
    }
    int32_t* block =
        static_cast<int32_t*>(allocate(coefficientBlock, (tapInts + bitChunkTableInts()) * sizeof(int32_t)));
    if (!block) {
        // The passes compute each product instead.
        fputs("Unable to allocate decimation coefficient table.\n", stderr);
        return;
    }
    offset = 0;
    for (int k = 0; k < kernelWeightCount; ++k)
        for (unsigned v = 0; v < 256; ++v)
            block[offset++] = (int32_t)((double)v * kernelWeights[k] * 16384.0);
    tapTable = block;
    bitChunkTable = block + tapInts;
    initBitChunkTables();
}

template <bool swapBytes>
inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return swapBytes ? __builtin_bswap64(v) : v;
}

// Big-endian load of the n < 8 bytes left in a row; the rest reads as 0.
inline uint64_t loadTail(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | (i < n ? p[i] : 0u);
    return v;
}

constexpr int gcd(int a, int b) { return b == 0 ? a : gcd(b, a % b); }

// One row of the lookup pass for a factor known at compile time: the
// outputs repeat their sub-byte offsets every 8 / gcd(f, 8) samples, so
// within such a group every shift is a constant. Windows of at most 26 bits
// at an offset below 8 fit one 64-bit load; near the row's end the loads
// take only the row's own bytes.
template <int F, bool swapBytes, bool shifted>
void lookupRowFor(const uint8_t* bytes, int width, uint8_t* dst, int shift)
{
    constexpr int nbits = 2 * F;
    constexpr uint64_t mask = ((uint64_t)1 << nbits) - 1;
    constexpr int period = 8 / gcd(F, 8);
    // Outputs whose windows all lie in one 64-bit load from a byte
    // boundary, in whole periods; 0 where one period does not fit.
    constexpr int perLoad = period * (((64 - nbits) / F + 1) / period);
    constexpr int group = perLoad ? perLoad : period;
    constexpr int groupBytes = group * F / 8;
    constexpr int lastLoad = perLoad ? 0 : ((group - 1) * F) >> 3;
    const int m = decimatedLength(width, F);
    const int rowBytes = (width + 7) / 8;
    const uint8_t* table = decimationTable + decimationIndex[F];
    const uint8_t* pairs = F <= maxPairFactor ? pairTable + pairIndex[F <= maxPairFactor ? F : 2] : nullptr;
    // Scans are mostly blank: a group whose load is all white or all black
    // takes the one value of such windows.
    const uint8_t blank = shifted ? (uint8_t)(table[0] >> shift) : table[0];
    const uint8_t solid = shifted ? (uint8_t)(table[mask] >> shift) : table[mask];
    int i = 0;
    const uint8_t* g = bytes;
    for (; i + group <= m && (g - bytes) + lastLoad + 8 <= rowBytes; i += group, g += groupBytes) {
        if (perLoad) {
            const uint64_t word = load64<false>(g);
            if (word == 0 || word == ~(uint64_t)0) {
                memset(dst + i, word ? solid : blank, group);
                continue;
            }
        }
        if (perLoad && !shifted && F <= maxPairFactor) {
            const uint64_t word = load64<swapBytes>(g);
            constexpr uint64_t pairMask = ((uint64_t)1 << (3 * F)) - 1;
#pragma GCC unroll 16
            for (int q = 0; q < group / 2; ++q)
                memcpy(dst + i + 2 * q, pairs + 2 * ((word >> (64 - 2 * F * q - 3 * F)) & pairMask), 2);
        } else if (perLoad) {
            const uint64_t word = load64<swapBytes>(g);
#pragma GCC unroll 32
            for (int q = 0; q < group; ++q) {
                const uint8_t v = table[(word >> (64 - q * F - nbits)) & mask];
                dst[i + q] = shifted ? (uint8_t)(v >> shift) : v;
            }
        } else {
#pragma GCC unroll 8
            for (int q = 0; q < group; ++q) {
                const uint64_t word = load64<swapBytes>(g + ((q * F) >> 3));
                const uint8_t v = table[(word >> (64 - ((q * F) & 7) - nbits)) & mask];
                dst[i + q] = shifted ? (uint8_t)(v >> shift) : v;
            }
        }
    }
    if (i == m)
        return;
    // The last outputs read from a copy of the row's last bytes followed by
    // zeros, so that every load stays whole.
    const int first = (i * F) >> 3;
    const int left = rowBytes - first;
    uint8_t end[64] = {};
    if (left > (int)sizeof end - 8) {
        for (int bit = i * F; i < m; ++i, bit += F) {
            const int b = bit >> 3;
            const uint64_t word =
                b + 8 <= rowBytes ? load64<swapBytes>(bytes + b) : loadTail(bytes + b, rowBytes - b);
            const uint8_t v = table[(word >> (64 - (bit & 7) - nbits)) & mask];
            dst[i] = shifted ? (uint8_t)(v >> shift) : v;
        }
        return;
    }
    memcpy(end, bytes + first, (size_t)left);
    for (int bit = i * F - 8 * first; i < m; ++i, bit += F) {
        const uint64_t word = load64<swapBytes>(end + (bit >> 3));
        const uint8_t v = table[(word >> (64 - (bit & 7) - nbits)) & mask];
        dst[i] = shifted ? (uint8_t)(v >> shift) : v;
    }
}

typedef void (*LookupRowFn)(const uint8_t*, int, uint8_t*, int);

template <bool swapBytes, bool shifted, int... F>
constexpr std::array<LookupRowFn, maxDecimationTableSize + 1> lookupRowTable(std::integer_sequence<int, F...>)
{
    return {{nullptr, nullptr, &lookupRowFor<F + 2, swapBytes, shifted>...}};
}

// [swap][shifted][factor]
const std::array<LookupRowFn, maxDecimationTableSize + 1> lookupRows[2][2] = {
    {lookupRowTable<false, false>(std::make_integer_sequence<int, maxDecimationTableSize - 1>()),
     lookupRowTable<false, true>(std::make_integer_sequence<int, maxDecimationTableSize - 1>())},
    {lookupRowTable<true, false>(std::make_integer_sequence<int, maxDecimationTableSize - 1>()),
     lookupRowTable<true, true>(std::make_integer_sequence<int, maxDecimationTableSize - 1>())},
};

// 0 if the first n bits (most significant first) are all clear, 1 if all
// set, else -1.
int uniformBits(const uint8_t* bytes, int n)
{
    const int full = n >> 3;
    const unsigned first = bytes[0] & 0x80 ? 0xFFu : 0u;
    const uint64_t firstWord = first ? ~(uint64_t)0 : 0;
    int b = 0;
    for (; b + 8 <= full; b += 8)
        if (load64<false>(bytes + b) != firstWord)
            return -1;
    unsigned diff = 0;
    for (; b < full; ++b)
        diff |= bytes[b] ^ first;
    if (n & 7)
        diff |= (bytes[full] ^ first) & (0xFF00u >> (n & 7));
    return diff ? -1 : (int)(first & 1);
}

// A 1-bit row decimated by a factor above the lookup limit through the
// per-byte partial sums of its windows; the factor is known at compile time
// so the chunk loop unrolls.
template <int F, bool swapBytes>
void chunkRowFor(const uint8_t* bytes, int width, uint8_t* dst, int shift)
{
    constexpr int chunks = (2 * F + 7) / 8;
    // Windows start on byte boundaries when F is a multiple of 8.
    constexpr bool aligned = F % 8 == 0;
    const int m = decimatedLength(width, F);
    const int rowBytes = (width + 7) / 8;
    const int32_t* table = bitChunkTable + bitChunkIndex[F];
    // Blank rows, common in scans, have one known value throughout.
    const int uniform = m > 0 ? uniformBits(bytes, (m + 1) * F) : -1;
    if (uniform >= 0) {
        int32_t sum = 0;
        for (int j = 0; uniform && j < chunks; ++j)
            sum += table[256 * j + 0xFF];
        memset(dst, clampByte(sum >> 14) >> shift, (size_t)m);
        return;
    }
    // A window whose bytes run past the row, or (F above 28) past one
    // load, takes its chunks byte by byte.
    auto slow = [&](int b, int sh) {
        int32_t s = 0;
        for (int j = 0; j < chunks; ++j) {
            const unsigned hi = bytes[b + j];
            const unsigned lo = (sh && b + j + 1 < rowBytes) ? bytes[b + j + 1] : 0u;
            s += table[256 * j + (((hi << 8 | lo) >> (8 - sh)) & 0xFFu)];
        }
        return s;
    };
    int i = 0;
    for (int bit = 0; i < m; ++i, bit += F) {
        const int b = bit >> 3, sh = aligned ? 0 : bit & 7;
        if (b + 8 > rowBytes)
            break;
        int32_t s = 0;
        if (F <= 28 || sh + 2 * F <= 64) {
            // The window left-aligned in one load; the last chunk's table
            // ignores the bits after the window.
            const uint64_t window = load64<swapBytes>(bytes + b) << sh;
#pragma GCC unroll 8
            for (int j = 0; j < chunks; ++j)
                s += table[256 * j + ((window >> (56 - 8 * j)) & 0xFFu)];
        } else {
            s = slow(b, sh);
        }
        dst[i] = (uint8_t)(clampByte(s >> 14) >> shift);
    }
    for (int bit = i * F; i < m; ++i, bit += F)
        dst[i] = (uint8_t)(clampByte(slow(bit >> 3, bit & 7) >> 14) >> shift);
}

typedef void (*ChunkRowFn)(const uint8_t*, int, uint8_t*, int);

template <bool swapBytes, int... F>
constexpr std::array<ChunkRowFn, maxDecimationFactor + 1> chunkRowTable(std::integer_sequence<int, F...>)
{
    return {{nullptr, nullptr, &chunkRowFor<F + 2, swapBytes>...}};
}

// [swap][factor]
const std::array<ChunkRowFn, maxDecimationFactor + 1> chunkRows[2] = {
    chunkRowTable<false>(std::make_integer_sequence<int, maxDecimationFactor - 1>()),
    chunkRowTable<true>(std::make_integer_sequence<int, maxDecimationFactor - 1>()),
};

inline int depthShift(int depth)
{
    return (depth >= 1 && depth <= 8) ? 8 - depth : 0;
}

inline bool pixelSet(const uint8_t* bytes, int x) { return (bytes[x >> 3] & (0x80u >> (x & 7))) != 0; }

// The lookup pass without its table: each window's weights added in the
// order the table is built in (increasing bit, bit 0 being the window's
// last pixel), so every value is the one the table would hold.
void lookupRowComputed(const uint8_t* bytes, int width, int factor, uint8_t* dst, int shift)
{
    const float* w = kernelWeights + kernelOffset(1, factor);
    const int m = decimatedLength(width, factor);
    for (int i = 0; i < m; ++i) {
        const int last = i * factor + 2 * factor - 1;
        double sum = 0.0;
        for (int c = 0; c < 2 * factor; ++c)
            if (pixelSet(bytes, last - c))
                sum += (double)w[c];
        dst[i] = (uint8_t)(quantizeSum(sum) >> shift);
    }
}

// The expansion path without its tables: the 8-bit pass over 0 or 255 per
// pixel, each tap product computed.
void chunkRowComputed(const uint8_t* bytes, int width, int factor, uint8_t* dst, int shift)
{
    const int k0 = kernelOffset(1, factor);
    const int m = decimatedLength(width, factor);
    for (int i = 0; i < m; ++i) {
        int32_t sum = 0;
        for (int k = 0; k < 2 * factor; ++k)
            if (pixelSet(bytes, i * factor + k))
                sum += tapProduct(k0 + k, 255);
        dst[i] = (uint8_t)(clampByte(sum >> 14) >> shift);
    }
}

// The column pass: one output row from its 2f input rows, columns
// innermost in blocks of 32 whose sums stay in registers over all taps. A
// row narrower than a block is summed one column at a time; otherwise a
// last partial block is redone as the block ending at the row's end (the
// columns it repeats get the same values again).
const int columnBlock = 32;

inline uint8_t columnSample(const uint8_t* const* rows, int taps, const uint32_t* mul, const int* sh, int c,
                            int shift)
{
    uint32_t s = 0;
    for (int k = 0; k < taps; ++k)
        s += ((uint32_t)rows[k][c] * mul[k]) >> sh[k];
    s >>= 14;
    return (uint8_t)((s > 255 ? 255 : s) >> shift);
}

void columnRowPortable(const uint8_t* const* rows, int taps, const uint32_t* mul, const int* sh, int width,
                       uint8_t* dst, int shift)
{
    int c0 = 0;
    for (; c0 + columnBlock <= width; c0 += columnBlock) {
        uint32_t acc[columnBlock] = {};
        for (int k = 0; k < taps; ++k) {
            const uint8_t* row = rows[k] + c0;
            const uint32_t mk = mul[k];
            const int sk = sh[k];
            for (int c = 0; c < columnBlock; ++c)
                acc[c] += ((uint32_t)row[c] * mk) >> sk;
        }
        for (int c = 0; c < columnBlock; ++c) {
            const uint32_t s = acc[c] >> 14;
            dst[c0 + c] = (uint8_t)((s > 255 ? 255 : s) >> shift);
        }
    }
    for (int c = c0; c < width; ++c)
        dst[c] = columnSample(rows, taps, mul, sh, c, shift);
}

#if defined(__x86_64__) || defined(__i386__)
// Helpers of the AVX2 form, which a lambda there would not inherit.
__attribute__((target("avx2"))) inline __m256i addTapAvx2(__m256i acc, const uint8_t* p, __m256i m, __m128i s)
{
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return _mm256_add_epi32(acc, _mm256_srl_epi32(_mm256_mullo_epi32(v, m), s));
}

__attribute__((target("avx2"))) inline __m256i finishAvx2(__m256i acc, __m128i shift)
{
    return _mm256_srl_epi32(_mm256_min_epu32(_mm256_srli_epi32(acc, 14), _mm256_set1_epi32(255)), shift);
}

__attribute__((target("avx2"))) inline void columnBlockAvx2(const uint8_t* const* rows, int taps,
                                                            const uint32_t* mul, const int* sh, int c0,
                                                            uint8_t* dst, __m128i shift)
{
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < taps; ++k) {
        const uint8_t* p = rows[k] + c0;
        const __m256i m = _mm256_set1_epi32((int)mul[k]);
        const __m128i s = _mm_cvtsi32_si128(sh[k]);
        a0 = addTapAvx2(a0, p, m, s);
        a1 = addTapAvx2(a1, p + 8, m, s);
        a2 = addTapAvx2(a2, p + 16, m, s);
        a3 = addTapAvx2(a3, p + 24, m, s);
    }
    const __m256i lo = _mm256_packus_epi32(finishAvx2(a0, shift), finishAvx2(a1, shift));
    const __m256i hi = _mm256_packus_epi32(finishAvx2(a2, shift), finishAvx2(a3, shift));
    // packus leaves the quarters of each half interleaved.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + c0),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order));
}

__attribute__((target("avx2"))) void columnRowAvx2(const uint8_t* const* rows, int taps, const uint32_t* mul,
                                                   const int* sh, int width, uint8_t* dst, int shift)
{
    const __m128i outShift = _mm_cvtsi32_si128(shift);
    int c0 = 0;
    for (; c0 + columnBlock <= width; c0 += columnBlock)
        columnBlockAvx2(rows, taps, mul, sh, c0, dst, outShift);
    if (c0 == width)
        return;
    if (width >= columnBlock) {
        columnBlockAvx2(rows, taps, mul, sh, width - columnBlock, dst, outShift);
        return;
    }
    for (int c = c0; c < width; ++c)
        dst[c] = columnSample(rows, taps, mul, sh, c, shift);
}

const bool hostHasAvx2 = __builtin_cpu_supports("avx2");
#endif

void columnRow(const uint8_t* const* rows, int taps, const uint32_t* mul, const int* sh, int width, uint8_t* dst,
               int shift)
{
#if defined(__x86_64__) || defined(__i386__)
    if (hostHasAvx2) {
        columnRowAvx2(rows, taps, mul, sh, width, dst, shift);
        return;
    }
#endif
    columnRowPortable(rows, taps, mul, sh, width, dst, shift);
}

// The same from the tap tables (or each product computed, without them),
// where the arithmetic form is not exact.
void columnRowTables(const uint8_t* const* rows, int factor, int width, uint8_t* dst, int shift)
{
    const int k0 = kernelOffset(1, factor);
    const int32_t* taps = tapTable ? tapTable + tapIndex[factor] : nullptr;
    for (int c = 0; c < width; ++c) {
        int32_t s = 0;
        for (int k = 0; k < 2 * factor; ++k)
            s += taps ? taps[256 * k + rows[k][c]] : tapProduct(k0 + k, rows[k][c]);
        dst[c] = (uint8_t)(clampByte(s >> 14) >> shift);
    }
}

// The 8-bit pass along lines with samples `step` apart, from the tap
// tables or, without them, each product computed.
template <bool fromTables>
void decimateLines8(const uint8_t* src, ptrdiff_t srcStep, ptrdiff_t srcLineStep, int m, int lines, int factor,
                    uint8_t* dst, ptrdiff_t dstStep, ptrdiff_t dstLineStep, int shift)
{
    const int32_t* taps = fromTables ? tapTable + tapIndex[factor] : nullptr;
    const int k0 = kernelOffset(1, factor);
    const int ntaps = 2 * factor;
    for (int l = 0; l < lines; ++l) {
        const uint8_t* line = src + l * srcLineStep;
        uint8_t* out = dst + l * dstLineStep;
        for (int i = 0; i < m; ++i) {
            const uint8_t* p = line + (ptrdiff_t)i * factor * srcStep;
            int32_t s = 0;
            for (int k = 0; k < ntaps; ++k)
                s += fromTables ? taps[256 * k + p[k * srcStep]] : tapProduct(k0 + k, p[k * srcStep]);
            out[i * dstStep] = (uint8_t)(clampByte(s >> 14) >> shift);
        }
    }
}

// The column pass with the lines contiguous, each output row from row
// pointers into src.
void decimateColumns8(const uint8_t* src, ptrdiff_t srcStep, int m, int lines, int factor, uint8_t* dst,
                      ptrdiff_t dstStep, int shift)
{
    const int k0 = kernelOffset(1, factor);
    const uint8_t* rows[2 * maxDecimationFactor];
    for (int i = 0; i < m; ++i) {
        for (int k = 0; k < 2 * factor; ++k)
            rows[k] = src + ((ptrdiff_t)i * factor + k) * srcStep;
        columnRow(rows, 2 * factor, tapMul + k0, tapShift + k0, lines, dst + (ptrdiff_t)i * dstStep, shift);
    }
}

} // namespace

bool isBigEndianHost()
{
    const uint16_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    return first == 0;
}

void* allocateDecimationBlock(DecimationBlock, size_t bytes)
{
    return ::operator new(bytes ? bytes : 1, std::nothrow);
}

void initDecimationTables(int tableSize)
{
    initDecimationTablesWith(tableSize, allocateDecimationBlock);
}

void initDecimationTablesWith(int tableSize, DecimationBlockAllocator allocate)
{
    if (tablesBuilt)
        return;
    tablesBuilt = true;
    hostIsLittleEndian = !isBigEndianHost();
    int n = tableSize <= 0 ? 8 : tableSize;
    if (n > maxDecimationTableSize) {
        fprintf(stderr, "initDecimationTables(): tablesize %d is above %d, using %d\n", n, maxDecimationTableSize,
                maxDecimationTableSize);
        n = maxDecimationTableSize;
    }
    // N stays what was asked for even when its tables cannot be had: the
    // lookup pass then computes each window's value as the table holds it.
    maxLookupFactor = n;
    decimationIndex = new size_t[std::max(n + 1, 3)]();
    size_t total = 0;
    for (int f = 2; f <= n; ++f) {
        if (f < n)
            decimationIndex[f + 1] = decimationIndex[f] + ((size_t)1 << (2 * f));
        total += (size_t)1 << (2 * f);
    }
    initTapArithmetic();
    if (total > 0) {
        // The lookup block: the byte tables, then the pair tables.
        uint8_t* block = static_cast<uint8_t*>(allocate(lookupBlock, total + pairTableBytes()));
        if (!block) {
            fputs("Unable to allocate decimation lookup table.\n", stderr);
        } else {
            decimationTable = block;
            pairTable = block + total;
            for (int f = 2; f <= n; ++f)
                buildLookupTable(f, decimationTable + decimationIndex[f]);
            initPairTables();
        }
    }
    initTapTables(allocate);
}

void ensureDecimationTables()
{
    static bool done = false;
    if (!done) {
        done = true;
        initDecimationTables(0);
    }
}

int decimatedLength(int n, int factor)
{
    if (factor == 1)
        return n < 0 ? 0 : n;
    if (factor < 1 || n <= 0)
        return 0;
    const int64_t m = ((int64_t)n - 2 * (int64_t)factor + 1) / factor;
    return m > 0 ? (int)m : 0;
}

void decimatedSize(int width, int height, int factor, int* outWidth, int* outHeight)
{
    if (outWidth)
        *outWidth = decimatedLength(width, factor);
    if (outHeight)
        *outHeight = decimatedLength(height, factor);
}

static int sourceLength(int n, int factor)
{
    if (factor <= 1)
        return n;
    const int64_t s = ((int64_t)n + 2) * factor - 1;
    return s > INT32_MAX ? INT32_MAX : (s < 0 ? 0 : (int)s);
}

void decimationSourceSize(int* width, int* height, int factor, int outWidth, int outHeight)
{
    if (width)
        *width = sourceLength(outWidth, factor);
    if (height)
        *height = sourceLength(outHeight, factor);
}

const float* decimationKernelWeight(int kind, int factor)
{
    const int k = kernelOffset(kind, factor);
    return k < 0 ? nullptr : kernelWeights + k;
}

void expandBitsToBytes(int width, int rows, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int depth)
{
    if (width <= 0)
        return;
    const uint8_t on = (uint8_t)((1u << (depth >= 1 && depth <= 8 ? depth : 8)) - 1);
    const int full = width / 8;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* in = src + (ptrdiff_t)r * srcStride;
        uint8_t* out = dst + (ptrdiff_t)r * dstStride;
        for (int b = 0; b < full; ++b) {
            const unsigned v = in[b];
            for (int j = 0; j < 8; ++j)
                out[8 * b + j] = (v & (0x80u >> j)) ? on : 0;
        }
        for (int x = full * 8; x < width; ++x)
            out[x] = (in[x >> 3] & (0x80u >> (x & 7))) ? on : 0;
    }
}

void decimateRow8(const uint8_t* src, int srcStep, int srcLineStep, int count, int lines, int factor, uint8_t* dst,
                  int dstStep, int dstLineStep, int depth)
{
    const int shift = depthShift(depth);
    if (factor == 1) {
        for (int l = 0; l < lines; ++l)
            for (int i = 0; i < count; ++i)
                dst[(ptrdiff_t)l * dstLineStep + (ptrdiff_t)i * dstStep] =
                    (uint8_t)(src[(ptrdiff_t)l * srcLineStep + (ptrdiff_t)i * srcStep] >> shift);
        return;
    }
    if (factor < 2 || factor > maxDecimationFactor)
        return;
    const int m = decimatedLength(count, factor);
    if (m <= 0 || lines <= 0)
        return;
    if (srcLineStep == 1 && dstLineStep == 1 && lines > 1 && tapArithmeticExact) {
        decimateColumns8(src, srcStep, m, lines, factor, dst, dstStep, shift);
        return;
    }
    if (tapTable)
        decimateLines8<true>(src, srcStep, srcLineStep, m, lines, factor, dst, dstStep, dstLineStep, shift);
    else
        decimateLines8<false>(src, srcStep, srcLineStep, m, lines, factor, dst, dstStep, dstLineStep, shift);
}

bool uniformBytes(const uint8_t* p, int n)
{
    if (n <= 0)
        return true;
    const uint64_t first = 0x0101010101010101ull * p[0];
    int i = 0;
    for (; i + 32 <= n; i += 32)
        if (((load64<false>(p + i) ^ first) | (load64<false>(p + i + 8) ^ first) |
             (load64<false>(p + i + 16) ^ first) | (load64<false>(p + i + 24) ^ first)) != 0)
            return false;
    for (; i + 8 <= n; i += 8)
        if (load64<false>(p + i) != first)
            return false;
    for (; i < n; ++i)
        if (p[i] != p[0])
            return false;
    return true;
}

void decimateColumnRow8(const uint8_t* const* rows, int width, int factor, uint8_t* dst, int depth)
{
    if (width <= 0 || factor < 2 || factor > maxDecimationFactor)
        return;
    const int shift = depthShift(depth);
    if (tapArithmeticExact) {
        const int k0 = kernelOffset(1, factor);
        columnRow(rows, 2 * factor, tapMul + k0, tapShift + k0, width, dst, shift);
    } else {
        columnRowTables(rows, factor, width, dst, shift);
    }
}

void packDecimatedRow(int width, int height, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int depth,
                      int orientation)
{
    if (width <= 0 || height <= 0)
        return;
    const bool turned = orientation == 1 || orientation == 3;
    const int outRows = turned ? width : height;
    const int outCols = turned ? height : width;
    // Source address of output (r, 0) and the step to (r, k + 1).
    for (int r = 0; r < outRows; ++r) {
        const uint8_t* p;
        ptrdiff_t step;
        switch (orientation) {
        case 1:
            p = src + (width - 1 - r);
            step = srcStride;
            break;
        case 2:
            p = src + (ptrdiff_t)(height - 1 - r) * srcStride + (width - 1);
            step = -1;
            break;
        case 3:
            p = src + (ptrdiff_t)(height - 1) * srcStride + r;
            step = -(ptrdiff_t)srcStride;
            break;
        default:
            p = src + (ptrdiff_t)r * srcStride;
            step = 1;
            break;
        }
        uint8_t* out = dst + (ptrdiff_t)r * dstStride;
        if (depth == 8) {
            if (step == 1)
                memcpy(out, p, (size_t)outCols);
            else
                for (int k = 0; k < outCols; ++k)
                    out[k] = p[k * step];
            continue;
        }
        if (depth == 4 && step == 1) {
            const int pairs = outCols / 2;
            int k = 0;
#if defined(__SSE2__)
            // Sixteen pairs at a time: the low byte of (a | b << 8) << 4 | b
            // is the packed byte.
            const __m128i low = _mm_set1_epi16(0xFF);
            auto pack8 = [&](const uint8_t* q) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                return _mm_and_si128(_mm_or_si128(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8)), low);
            };
            for (; k + 16 <= pairs; k += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                                 _mm_packus_epi16(pack8(p + 2 * k), pack8(p + 2 * k + 16)));
#endif
            for (; k < pairs; ++k)
                out[k] = (uint8_t)(p[2 * k] << 4 | p[2 * k + 1]);
            if (outCols & 1)
                out[pairs] = (uint8_t)(p[outCols - 1] << 4);
            continue;
        }
        unsigned acc = 0;
        int bits = 0;
        for (int k = 0; k < outCols; ++k) {
            acc = (acc << depth) | p[k * step];
            bits += depth;
            if (bits >= 8) {
                bits -= 8;
                *out++ = (uint8_t)(acc >> bits);
            }
        }
        if (bits > 0)
            *out = (uint8_t)(acc << (8 - bits));
    }
}

void decimateRows8(const uint8_t* src, int srcStride, int width, int height, int factor, uint8_t* dst, int dstStride,
                   int depth)
{
    int ow = 0, oh = 0;
    decimatedSize(width, height, factor, &ow, &oh);
    if (ow <= 0 || oh <= 0)
        return;
    std::vector<uint8_t> across((size_t)ow * height);
    decimateRow8(src, 1, srcStride, width, height, factor, across.data(), 1, ow, 8);
    if (depth == 8) {
        decimateRow8(across.data(), ow, 1, height, ow, factor, dst, dstStride, 1, 8);
        return;
    }
    std::vector<uint8_t> down((size_t)ow * oh);
    decimateRow8(across.data(), ow, 1, height, ow, factor, down.data(), ow, 1, depth);
    packDecimatedRow(ow, oh, down.data(), ow, dst, dstStride, depth, 0);
}

void decimateBitsRow(const uint32_t* row, int width, int factor, uint8_t* dst, int depth)
{
    if (width <= 0 || factor < 1)
        return;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row);
    if (factor == 1) {
        expandBitsToBytes(width, 1, bytes, 0, dst, 0, depth);
        return;
    }
    const int shift = depthShift(depth);
    if (factor > maxLookupFactor) {
        // As the expansion to 0 or 255 followed by the 8-bit pass.
        if (factor > maxDecimationFactor)
            return;
        if (bitChunkTable)
            chunkRows[hostIsLittleEndian][factor](bytes, width, dst, shift);
        else
            chunkRowComputed(bytes, width, factor, dst, shift);
        return;
    }
    if (decimationTable)
        lookupRows[hostIsLittleEndian][shift != 0][factor](bytes, width, dst, shift);
    else
        lookupRowComputed(bytes, width, factor, dst, shift);
}

void decimateBitsLookup(const uint32_t* src, int srcStrideWords, int width, int rows, int factor, uint8_t* dst,
                        int dstStride, int depth)
{
    for (int r = 0; r < rows; ++r)
        decimateBitsRow(src + (ptrdiff_t)r * srcStrideWords, width, factor, dst + (ptrdiff_t)r * dstStride, depth);
}

namespace {

struct BandShape {
    int ow;
    int oh;
    int bandRows;  // R: input rows of a full band
    int bandStep;  // input rows between the starts of consecutive bands
};

BandShape bandShape(int width, int height, int xFactor, int yFactor)
{
    BandShape s;
    s.ow = decimatedLength(width, xFactor);
    s.oh = decimatedLength(height, yFactor);
    s.bandRows = yFactor == 1 ? 16 : 18 * yFactor - 1;
    s.bandStep = 16 * yFactor;
    return s;
}

} // namespace

size_t decimate2DScratchSize(int width, int height, int xFactor, int yFactor)
{
    if (width <= 0 || height <= 0 || xFactor < 1 || yFactor < 1)
        return 0;
    const BandShape s = bandShape(width, height, xFactor, yFactor);
    const size_t rows = (size_t)std::min(s.bandRows, height);
    return (size_t)s.ow * rows + (yFactor > 1 ? (size_t)s.ow * 16 : 0);
}

void decimate2D(const uint32_t* src, int srcStrideWords, int width, int height, int xFactor, int yFactor,
                uint8_t* dst, int dstStride, int depth, int orientation, uint8_t* scratch)
{
    if (width <= 0 || height <= 0 || xFactor < 1 || yFactor < 1 || xFactor > maxDecimationFactor ||
        yFactor > maxDecimationFactor)
        return;
    const BandShape s = bandShape(width, height, xFactor, yFactor);
    if (s.ow <= 0 || s.oh <= 0)
        return;
    const size_t bandRows = (size_t)std::min(s.bandRows, height);
    uint8_t* across = scratch;
    uint8_t* down = across + (size_t)s.ow * bandRows;
    const bool turned = orientation == 1 || orientation == 3;
    const int bandBytes = 2 * depth;

    // One band: rows [r0, r0 + n) give `outRows` output rows, packed at
    // output row or byte `place`.
    auto band = [&](int r0, int n, int bandIndex, bool last) {
        const uint32_t* in = src + (ptrdiff_t)r0 * srcStrideWords;
        int outRows;
        const uint8_t* packed;
        if (yFactor == 1) {
            decimateBitsLookup(in, srcStrideWords, width, n, xFactor, across, s.ow, depth);
            outRows = n;
            packed = across;
        } else {
            decimateBitsLookup(in, srcStrideWords, width, n, xFactor, across, s.ow, 8);
            outRows = decimatedLength(n, yFactor);
            if (outRows <= 0)
                return;
            decimateRow8(across, s.ow, 1, n, s.ow, yFactor, down, s.ow, 1, depth);
            packed = down;
        }
        uint8_t* out;
        if (turned)
            out = dst + (ptrdiff_t)bandBytes * bandIndex;
        else if (orientation == 2)
            out = dst + (ptrdiff_t)(last ? 0 : s.oh - 16 - 16 * bandIndex) * dstStride;
        else
            out = dst + (ptrdiff_t)16 * bandIndex * dstStride;
        packDecimatedRow(s.ow, outRows, packed, s.ow, out, dstStride, depth, orientation);
    };

    int done = 0;
    int b = 0;
    for (; done < height - s.bandRows; done += s.bandStep, ++b) {
        const int r0 = orientation == 3 ? height - done - s.bandRows : done;
        band(r0, s.bandRows, b, false);
    }
    const int rem = height - done;
    if (rem > 0)
        band(orientation == 3 ? 0 : done, rem, b, true);
}
