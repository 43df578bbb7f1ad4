// Effect programs of the GPU vector filter and the posteriser, handed to the host's effect
// compiler by name. Each text starts with a line break.
#pragma once

namespace qvl::plugin {

// Poster pass: every pixel takes the palette colour of its lattice cell's label and the input's
// alpha; the posteriser adds contour and detail ink and a saturation and contrast look.
inline constexpr const char* poster_effect_name = "quorvel-poster.effect";
inline constexpr const char* poster_effect_text = R"effect(
uniform float4x4 ViewProj;
uniform texture2d image;
uniform texture2d label_image;
uniform texture2d palette_image;
uniform float2 label_texel;
uniform float2 source_texel;
uniform float contour_strength;
uniform float interior_ink;
uniform float line_reach;
uniform float look_saturation;
uniform float look_contrast;
uniform float look_enabled;

sampler_state linear_sampler {
	Filter = Linear;
	AddressU = Clamp;
	AddressV = Clamp;
};

sampler_state point_sampler {
	Filter = Point;
	AddressU = Clamp;
	AddressV = Clamp;
};

struct VertData {
	float4 pos : POSITION;
	float2 uv : TEXCOORD0;
};

VertData VSDefault(VertData v_in)
{
	VertData vert_out;
	vert_out.pos = mul(float4(v_in.pos.xyz, 1.0), ViewProj);
	vert_out.uv = v_in.uv;
	return vert_out;
}

float luma709(float3 rgb)
{
	return dot(rgb, float3(0.2126, 0.7152, 0.0722));
}

float4 PSPoster(VertData v_in) : TARGET
{
	float2 uv = v_in.uv;
	float index = floor(label_image.Sample(point_sampler, uv).r * 255.0 + 0.5);
	float3 rgb = palette_image.Sample(point_sampler, float2((index + 0.5) / 64.0, 0.5)).rgb;
	float alpha = image.Sample(linear_sampler, uv).a;
	if (look_enabled < 0.5)
		return float4(rgb, alpha);

	float reach = max(line_reach, 0.0);

	// A label step towards any of the four neighbours at the reach is a contour.
	float2 label_x = float2(label_texel.x * reach, 0.0);
	float2 label_y = float2(0.0, label_texel.y * reach);
	float center = index / 255.0;
	float step_size = 0.5 / 255.0;
	float left = label_image.Sample(point_sampler, uv - label_x).r;
	float right = label_image.Sample(point_sampler, uv + label_x).r;
	float up = label_image.Sample(point_sampler, uv - label_y).r;
	float down = label_image.Sample(point_sampler, uv + label_y).r;
	float contour = (abs(left - center) >= step_size || abs(right - center) >= step_size ||
			 abs(up - center) >= step_size || abs(down - center) >= step_size) ? 1.0 : 0.0;

	// Luma gradient of the input at the same reach in input pixels.
	float2 source_x = float2(source_texel.x * reach, 0.0);
	float2 source_y = float2(0.0, source_texel.y * reach);
	float luma_left = luma709(image.Sample(linear_sampler, uv - source_x).rgb);
	float luma_right = luma709(image.Sample(linear_sampler, uv + source_x).rgb);
	float luma_up = luma709(image.Sample(linear_sampler, uv - source_y).rgb);
	float luma_down = luma709(image.Sample(linear_sampler, uv + source_y).rgb);
	float detail = saturate(2.5 * (abs(luma_right - luma_left) + abs(luma_down - luma_up)));

	float luminance = luma709(rgb);
	rgb = luminance + (rgb - luminance) * look_saturation;
	rgb = saturate((rgb - 0.5) * look_contrast + 0.5);
	rgb = rgb * (1.0 - saturate(contour_strength * contour + interior_ink * detail));
	return float4(rgb, alpha);
}

technique Draw
{
	pass
	{
		vertex_shader = VSDefault(v_in);
		pixel_shader = PSPoster(v_in);
	}
}
)effect";

// Overlay triangles in their vertex colours.
inline constexpr const char* overlay_effect_name = "quorvel-overlay.effect";
inline constexpr const char* overlay_effect_text = R"effect(
uniform float4x4 ViewProj;

struct VertData {
	float4 pos : POSITION;
	float4 color : COLOR;
};

VertData VSDefault(VertData v_in)
{
	VertData vert_out;
	vert_out.pos = mul(float4(v_in.pos.xyz, 1.0), ViewProj);
	vert_out.color = v_in.color;
	return vert_out;
}

float4 PSColor(VertData v_in) : TARGET
{
	return v_in.color;
}

technique Draw
{
	pass
	{
		vertex_shader = VSDefault(v_in);
		pixel_shader = PSColor(v_in);
	}
}
)effect";

// A trail image with its alpha scaled by decay.
inline constexpr const char* trail_effect_name = "quorvel-trail.effect";
inline constexpr const char* trail_effect_text = R"effect(
uniform float4x4 ViewProj;
uniform texture2d image;
uniform float decay;

sampler_state linear_sampler {
	Filter = Linear;
	AddressU = Clamp;
	AddressV = Clamp;
};

struct VertData {
	float4 pos : POSITION;
	float2 uv : TEXCOORD0;
};

VertData VSDefault(VertData v_in)
{
	VertData vert_out;
	vert_out.pos = mul(float4(v_in.pos.xyz, 1.0), ViewProj);
	vert_out.uv = v_in.uv;
	return vert_out;
}

float4 PSTrail(VertData v_in) : TARGET
{
	float4 color = image.Sample(linear_sampler, v_in.uv);
	color.a *= decay;
	return color;
}

technique Draw
{
	pass
	{
		vertex_shader = VSDefault(v_in);
		pixel_shader = PSTrail(v_in);
	}
}
)effect";

}  // namespace qvl::plugin
