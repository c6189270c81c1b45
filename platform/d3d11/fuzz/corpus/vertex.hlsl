cbuffer VS_ROTATE : register(b0)
{
  float fxAngle;
  float fyAngle;
  float fzAngle;
  float fScale;
  float fWidthSrc;
  float fHeightSrc;
  float2 offset;
};
struct VS_INPUT
{
  float3 Pos : POSITION;
  float2 Tex : TEXCOORD0;
  uint Index : TEXINDEX;
};
struct VS_OUTPUT
{
  float4 Pos : SV_POSITION;
  float2 Tex : TEXCOORD0;
  uint Index : TEXINDEX;
};
VS_OUTPUT VS(VS_INPUT input)
{
  VS_OUTPUT output;
  float ax = radians(fxAngle);
  float ay = radians(fyAngle);
  float az = radians(fzAngle);
  float2 p = input.Pos.xy * float2(fWidthSrc, fHeightSrc);
  p = float2(p.x * cos(az) - p.y * sin(az), p.x * sin(az) + p.y * cos(az));
  output.Pos = float4(p / float2(fWidthSrc, fHeightSrc) * fScale, input.Pos.z, 1.0);
  output.Tex = input.Tex;
  output.Index = input.Index;
  return output;
}
