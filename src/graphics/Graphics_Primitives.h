// Primitive drawing: the untextured drawing commands (points, lines, wide
// lines, triangles, rectangles, rounded rectangles, circles, ellipses,
// arrows, buttons, health bars) and the script-built vertex lists, written
// straight into the device's vertex batch.
//
// Pixel coverage rules: outline-style primitives add 0.01 to every x and y;
// filled rectangles add 1.0 to their right and bottom edges instead; after
// normalising, a whole-numbered right or bottom edge moves by +0.01 (the
// nudge). Circles and ellipses use the unit-circle tables of
// CirclePrecision (4..64, a multiple of 4), whose last entry repeats the
// first. Every vertex takes z = GR_DrawDepth. Main thread only.
#pragma once

#include <cstdint>

void GR_Draw_Point(float x, float y);
void GR_Draw_PointColour(uint32_t colour, float x, float y);
void GR_Draw_Line(float x1, float y1, float x2, float y2);
void GR_Draw_LineColour(uint32_t c1, uint32_t c2, float x1, float y1, float x2, float y2);
void GR_Draw_LineWidth(float x1, float y1, float x2, float y2, float width);
void GR_Draw_LineWidthColour(uint32_t c1, uint32_t c2, float x1, float y1, float x2, float y2, float width);
void GR_Draw_Triangle(bool outline, float x1, float y1, float x2, float y2, float x3, float y3);
void GR_Draw_TriangleColour(uint32_t c1, uint32_t c2, uint32_t c3, bool outline, float x1, float y1, float x2,
                            float y2, float x3, float y3);
void GR_Draw_Rectangle(bool outline, float x1, float y1, float x2, float y2);
void GR_Draw_RectangleColour(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, bool outline, float x1, float y1,
                             float x2, float y2);
void GR_Draw_RoundRect(bool outline, float x1, float y1, float x2, float y2, float rx, float ry);
void GR_Draw_RoundRectColour(uint32_t centre, uint32_t edge, bool outline, float x1, float y1, float x2, float y2,
                             float rx, float ry);
void GR_Draw_RoundRectCore(uint32_t centre, uint32_t edge, bool outline, float x1, float y1, float x2, float y2,
                           float rx, float ry);
void GR_Draw_EllipseCore(uint32_t centre, uint32_t rim, bool outline, float x1, float y1, float x2, float y2);
void GR_Draw_Circle(bool outline, float x, float y, float r);
void GR_Draw_CircleColour(uint32_t c1, uint32_t c2, bool outline, float x, float y, float r);
void GR_Draw_Ellipse(bool outline, float x1, float y1, float x2, float y2);
void GR_Draw_EllipseColour(uint32_t c1, uint32_t c2, bool outline, float x1, float y1, float x2, float y2);
void GR_SetCirclePrecision(int precision);
int GR_GetCirclePrecision();
void GR_Draw_Arrow(float x1, float y1, float x2, float y2, float size);
void GR_Draw_Button(bool up, float x1, float y1, float x2, float y2);
void GR_Draw_Healthbar(uint32_t back, uint32_t minColour, uint32_t midColour, uint32_t maxColour, int direction,
                       bool showBack, float x1, float y1, float x2, float y2, float amount, bool showBorder);
uint32_t GR_MergeColour(uint32_t a, uint32_t b, float t);

// Vertex lists. texture: a usable texture id, -1 for none, or a page entry
// the runner knows (its texture, UVs mapped into its crop area); anything
// else raises "Illegal texture supplied.".
void GR_Primitive_Begin(int kind, int64_t texture);
void GR_Primitive_Vertex(float x, float y);
void GR_Primitive_VertexColour(float x, float y, uint32_t colour, float alpha);
void GR_Primitive_VertexTexture(float x, float y, float u, float v);
void GR_Primitive_VertexTextureColour(float x, float y, float u, float v, uint32_t colour, float alpha);
void GR_Primitive_End();
int GR_Primitive_Count();

// Module init: the circle tables for 24 steps.
bool GR_Primitives_Init();

